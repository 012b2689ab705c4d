// The device's registers, and the only file that touches them: the three memory regions, the
// PCI configuration space, and an accessor for each register, block and window the driver
// uses. Every register write is a store followed by a full barrier: WriteRegister32 for single
// registers, one barrier after the configuration block's two 16-byte stores, one after each
// store into the mailbox window. Only the channel tables are plain stores (StoreRegister32):
// they are complete before anything tells the device to use them.
#include "Driver.h"

#include <VexloRegisters.h>

#define KRM_MBOX_COUNT_MASK 0x3FF
#define KRM_MBOX_TAG(status) (((status) >> 10) & 0x3F)
#define KRM_MBOX_WORDS(status) (((status) >> 16) & 0x3FF)
#define KRM_WINDOW_STORE_WORDS 8 // the widest window access, 32 bytes
#define KRM_CFG_CODE_MASK 0xF    // the rate, buffer-size and channel-count codes

typedef struct _KRM_CONFIG_FIELD_PLACE {
    ULONG Word; // in the block
    ULONG Mask; // the field's bits, from bit 0
} KRM_CONFIG_FIELD_PLACE;

// In the order of KRM_CONFIG_FIELD.
static const KRM_CONFIG_FIELD_PLACE ConfigFields[] = {
    {KRM_CFG_CONTROL / sizeof(ULONG), KRM_CFG_CONTROL_STREAM_ENABLE},
    {KRM_CFG_SAMPLE_RATE / sizeof(ULONG), KRM_CFG_CODE_MASK},
    {KRM_CFG_BUFFER_SIZE / sizeof(ULONG), KRM_CFG_CODE_MASK},
    {KRM_CFG_SAMPLE_FORMAT / sizeof(ULONG), 0x1},
    {KRM_CFG_CHANNEL_COUNT / sizeof(ULONG), KRM_CFG_CODE_MASK},
    {KRM_CFG_WORD3 / sizeof(ULONG), 0x7},
    {KRM_CFG_WORD5 / sizeof(ULONG), 0x1},
};

static_assert(ARRAYSIZE(ConfigFields) == ConfigFieldCount, "every configuration field has a place");
static_assert(sizeof(KRM_CONFIG_BLOCK) == KRM_CFG_BLOCK_SIZE, "the block copy is the device's block");

static volatile ULONG *RegisterAddress(PDEVICE_CONTEXT context, ULONG region, ULONG offset)
{
    return reinterpret_cast<volatile ULONG *>(static_cast<PUCHAR>(context->Regions[region].Mapped) + offset);
}

static ULONG ReadRegister32(PDEVICE_CONTEXT context, ULONG region, ULONG offset)
{
    return READ_REGISTER_ULONG(RegisterAddress(context, region, offset));
}

static VOID WriteRegister32(PDEVICE_CONTEXT context, ULONG region, ULONG offset, ULONG value)
{
    WRITE_REGISTER_ULONG(RegisterAddress(context, region, offset), value);
    KeMemoryBarrier();
}

// A store without the barrier, for runs of table entries that no single write publishes.
static VOID StoreRegister32(PDEVICE_CONTEXT context, ULONG region, ULONG offset, ULONG value)
{
    WRITE_REGISTER_ULONG(RegisterAddress(context, region, offset), value);
}

// The regions, in the order the translated resource list names them, are mapped anew at each
// hardware preparation.
NTSTATUS MapRegions(PDEVICE_CONTEXT context, WDFCMRESLIST resourcesTranslated)
{
    ULONG count = WdfCmResourceListGetCount(resourcesTranslated);
    ULONG found = 0;
    ULONG version;

    for (ULONG i = 0; i < count; i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = WdfCmResourceListGetDescriptor(resourcesTranslated, i);
        if (descriptor == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "resource descriptor %u is missing", i);
            UnmapRegions(context);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (descriptor->Type != CmResourceTypeMemory || (descriptor->Flags & CM_RESOURCE_MEMORY_BAR) == 0) {
            continue;
        }
        if (found < KRM_REGION_COUNT) {
            PKRM_REGION region = &context->Regions[found];
            region->Start = descriptor->u.Memory.Start;
            region->Length = descriptor->u.Memory.Length;
            region->Mapped = MmMapIoSpaceEx(region->Start, region->Length, PAGE_READWRITE | PAGE_NOCACHE);
            if (region->Mapped == nullptr) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "region %u (%#llx, %u bytes) could not be mapped", found,
                            static_cast<unsigned long long>(region->Start.QuadPart), region->Length);
                UnmapRegions(context);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        found++;
    }

    if (found > KRM_REGION_COUNT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "%u memory regions, expected %u", found, KRM_REGION_COUNT);
        UnmapRegions(context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (found < KRM_REGION_COUNT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "only %u memory regions, expected %u", found, KRM_REGION_COUNT);
        UnmapRegions(context);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    if (context->Regions[KRM_REGION_CONFIG].Length < KRM_INFO_TEXT + KRM_INFO_TEXT_BUFFER - 1 ||
        context->Regions[KRM_REGION_BASE].Length < KRM_RECORD_BASE + 8 * VEXLO_CHANNELS_PER_DIRECTION ||
        context->Regions[KRM_REGION_PIO].Length < KRM_PIOBANK_ADDR + 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "a memory region is too small for the register map");
        UnmapRegions(context);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    version = ReadRegister32(context, KRM_REGION_CONFIG, KRM_INTERFACE_VERSION);
    if (version != 1 && version != 2) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "register interface version %u is not supported", version);
        UnmapRegions(context);
        return STATUS_IO_DEVICE_INVALID_DATA;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_HARDWARE, "register interface version %u", version);
    return STATUS_SUCCESS;
}

VOID UnmapRegions(PDEVICE_CONTEXT context)
{
    for (ULONG i = 0; i < KRM_REGION_COUNT; i++) {
        PKRM_REGION region = &context->Regions[i];
        if (region->Mapped != nullptr) {
            MmUnmapIoSpace(region->Mapped, region->Length);
        }
        RtlZeroMemory(region, sizeof(*region));
    }
}

// A register a client names: only a whole register inside a mapped region is read; anything
// else touches nothing.
NTSTATUS ReadClientRegister(PDEVICE_CONTEXT context, ULONG region, ULONG offset, PULONG value)
{
    if (region >= KRM_REGION_COUNT || context->Regions[region].Mapped == nullptr ||
        context->Regions[region].Length < sizeof(ULONG) || offset > context->Regions[region].Length - sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = ReadRegister32(context, region, offset);
    return STATUS_SUCCESS;
}

// The whole configuration space must come back from the bus driver.
NTSTATUS CheckConfigurationSpace(PDEVICE_CONTEXT context)
{
    UCHAR configSpace[KRM_PCI_CONFIG_SPACE_SIZE];
    PBUS_INTERFACE_STANDARD bus = &context->BusInterface;

    if (bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, configSpace, 0, sizeof(configSpace)) !=
        sizeof(configSpace)) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

VOID WritePowerUpRegisters(PDEVICE_CONTEXT context)
{
    ULONG value = 0;
    PBUS_INTERFACE_STANDARD bus = &context->BusInterface;

    bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, &value, KRM_PCI_COMMAND, sizeof(value));
    value |= KRM_PCI_COMMAND_POWER_UP;
    bus->SetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, &value, KRM_PCI_COMMAND, sizeof(value));

    bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, &value, KRM_PCI_MSI_CONTROL, sizeof(value));
    value |= KRM_PCI_MSI_ENABLE;
    bus->SetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, &value, KRM_PCI_MSI_CONTROL, sizeof(value));

    value = ReadRegister32(context, KRM_REGION_BASE, KRM_BAR1_REG_50);
    WriteRegister32(context, KRM_REGION_BASE, KRM_BAR1_REG_50, value | 0x8);

    (void)ReadRegister32(context, KRM_REGION_PIO, KRM_PIO_REG_08);
    WriteRegister32(context, KRM_REGION_PIO, KRM_PIO_REG_08, 1);

    (void)ReadRegister32(context, KRM_REGION_PIO, KRM_PIO_REG_18);
    WriteRegister32(context, KRM_REGION_PIO, KRM_PIO_REG_18, 0);
}

// The configuration block moves as two 16-byte accesses, so the device never sees half of it.
VOID ReadConfigBlock(PDEVICE_CONTEXT context, PKRM_CONFIG_BLOCK block)
{
    volatile REGISTER_M128 *base = static_cast<volatile REGISTER_M128 *>(context->Regions[KRM_REGION_CONFIG].Mapped);
    REGISTER_M128 low = READ_REGISTER_M128(base);
    REGISTER_M128 high = READ_REGISTER_M128(base + 1);
    RtlCopyMemory(block->Words, low.Words, sizeof(low.Words));
    RtlCopyMemory(block->Words + 4, high.Words, sizeof(high.Words));
}

VOID WriteConfigBlock(PDEVICE_CONTEXT context, const KRM_CONFIG_BLOCK *block)
{
    volatile REGISTER_M128 *base = static_cast<volatile REGISTER_M128 *>(context->Regions[KRM_REGION_CONFIG].Mapped);
    REGISTER_M128 low;
    REGISTER_M128 high;
    RtlCopyMemory(low.Words, block->Words, sizeof(low.Words));
    RtlCopyMemory(high.Words, block->Words + 4, sizeof(high.Words));
    WRITE_REGISTER_M128(base, low);
    WRITE_REGISTER_M128(base + 1, high);
    KeMemoryBarrier();
}

ULONG GetConfigField(const KRM_CONFIG_BLOCK *block, KRM_CONFIG_FIELD field)
{
    const KRM_CONFIG_FIELD_PLACE *place = &ConfigFields[field];

    return block->Words[place->Word] & place->Mask;
}

// Takes as many of the value's low bits as the field has.
VOID SetConfigField(PKRM_CONFIG_BLOCK block, KRM_CONFIG_FIELD field, ULONG value)
{
    const KRM_CONFIG_FIELD_PLACE *place = &ConfigFields[field];
    PULONG word = &block->Words[place->Word];

    *word = (*word & ~place->Mask) | (value & place->Mask);
}

// Sets or clears all of the field's bits.
VOID SetConfigFlag(PKRM_CONFIG_BLOCK block, KRM_CONFIG_FIELD field, BOOLEAN set)
{
    SetConfigField(block, field, set ? ConfigFields[field].Mask : 0);
}

// The channel tables: per channel and direction a base-address entry in region 1 and a
// descriptor in region 0. Plain stores: the table is complete before anything tells the device
// to use it.
static VOID ProgramBaseEntries(PDEVICE_CONTEXT context, const KRM_CHANNEL_BUFFER *buffers, ULONG table)
{
    for (ULONG i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; i++) {
        StoreRegister32(context, KRM_REGION_BASE, table + 8 * i, buffers[i].Physical.u.LowPart & context->AddressMask);
        StoreRegister32(context, KRM_REGION_BASE, table + 8 * i + 4, 0);
    }
}

static VOID ProgramDescriptors(PDEVICE_CONTEXT context, const KRM_CHANNEL_BUFFER *buffers, ULONG table, ULONG direction)
{
    for (ULONG i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; i++) {
        StoreRegister32(context, KRM_REGION_CONFIG, table + 4 * i,
                        (buffers[i].Physical.u.LowPart & ~context->AddressMask) | (i << KRM_DESC_CHANNEL_SHIFT) |
                            direction);
    }
}

VOID ProgramChannelTables(PDEVICE_CONTEXT context)
{
    if (DeviceRemoved(context)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_HARDWARE, "device removed; channel tables not programmed");
        return;
    }

    // The device keeps only the address bits its base entries hold; the rest go into the descriptors.
    WriteRegister32(context, KRM_REGION_BASE, KRM_PLAYBACK_BASE, KRM_ADDRESS_MASK_PROBE);
    context->AddressMask = ReadRegister32(context, KRM_REGION_BASE, KRM_PLAYBACK_BASE);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_HARDWARE, "address mask %#x", context->AddressMask);

    ProgramBaseEntries(context, context->PlaybackBuffers, KRM_PLAYBACK_BASE);
    ProgramBaseEntries(context, context->RecordBuffers, KRM_RECORD_BASE);
    ProgramDescriptors(context, context->PlaybackBuffers, KRM_PLAYBACK_DESC, 0);
    ProgramDescriptors(context, context->RecordBuffers, KRM_RECORD_DESC, KRM_DESC_RECORD);
}

// The bank counter, advanced by the device once per half-buffer, is read with an 8-bit load.
UCHAR ReadBankCounter(PDEVICE_CONTEXT context)
{
    return READ_REGISTER_UCHAR(static_cast<volatile UCHAR *>(context->Regions[KRM_REGION_PIO].Mapped) +
                               KRM_PIOBANK_ADDR);
}

// The information text's length in bytes, and its bytes. MapRegions checked that the region
// holds KRM_INFO_TEXT_BUFFER - 1 of them, as many as the parse reads.
USHORT ReadInformationLength(PDEVICE_CONTEXT context)
{
    return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT *>(
        static_cast<PUCHAR>(context->Regions[KRM_REGION_CONFIG].Mapped) + KRM_INFO_LENGTH));
}

VOID ReadInformationText(PDEVICE_CONTEXT context, PCHAR text, USHORT length)
{
    READ_REGISTER_BUFFER_UCHAR(static_cast<PUCHAR>(context->Regions[KRM_REGION_CONFIG].Mapped) + KRM_INFO_TEXT,
                               reinterpret_cast<PUCHAR>(text), length);
}

// The mailbox: free space in the inbound FIFO, the status and release of the device's waiting
// message, and the 2 KB window both directions share from its first word.
BOOLEAN MailboxMapped(PDEVICE_CONTEXT context)
{
    return context->Regions[KRM_REGION_CONFIG].Mapped != nullptr;
}

ULONG ReadMailboxSpace(PDEVICE_CONTEXT context)
{
    return ReadRegister32(context, KRM_REGION_CONFIG, KRM_MBOX_TX_SPACE) & KRM_MBOX_COUNT_MASK;
}

// TRUE when the device holds a message, with its tag (0 when it has none) and its length.
BOOLEAN ReadMailboxStatus(PDEVICE_CONTEXT context, PULONG tag, PULONG words)
{
    ULONG status = ReadRegister32(context, KRM_REGION_CONFIG, KRM_MBOX_RX_STATUS);

    if ((status & KRM_MBOX_COUNT_MASK) == 0) {
        return FALSE;
    }
    *tag = KRM_MBOX_TAG(status);
    *words = KRM_MBOX_WORDS(status);
    return TRUE;
}

VOID ReleaseMailboxMessage(PDEVICE_CONTEXT context, ULONG tag)
{
    WriteRegister32(context, KRM_REGION_CONFIG, KRM_MBOX_RX_STATUS, tag);
}

// One access of `words` words (8, 4, 2 or 1) between the window and a record. Every store is
// followed by a full barrier; loads are not.
static VOID MoveChunk(volatile UCHAR *at, PULONG words, ULONG count, BOOLEAN toDevice)
{
    REGISTER_M256 wide;
    REGISTER_M128 half;
    ULONG64 pair;

    switch (count) {
    case 8:
        if (toDevice) {
            RtlCopyMemory(wide.Words, words, sizeof(wide.Words));
            WRITE_REGISTER_M256(reinterpret_cast<volatile REGISTER_M256 *>(at), wide);
        } else {
            wide = READ_REGISTER_M256(reinterpret_cast<volatile REGISTER_M256 *>(at));
            RtlCopyMemory(words, wide.Words, sizeof(wide.Words));
        }
        break;
    case 4:
        if (toDevice) {
            RtlCopyMemory(half.Words, words, sizeof(half.Words));
            WRITE_REGISTER_M128(reinterpret_cast<volatile REGISTER_M128 *>(at), half);
        } else {
            half = READ_REGISTER_M128(reinterpret_cast<volatile REGISTER_M128 *>(at));
            RtlCopyMemory(words, half.Words, sizeof(half.Words));
        }
        break;
    case 2:
        if (toDevice) {
            RtlCopyMemory(&pair, words, sizeof(pair));
            WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64 *>(at), pair);
        } else {
            pair = READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64 *>(at));
            RtlCopyMemory(words, &pair, sizeof(pair));
        }
        break;
    default:
        if (toDevice) {
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(at), *words);
        } else {
            *words = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(at));
        }
        break;
    }
    if (toDevice) {
        KeMemoryBarrier();
    }
}

// Moves `count` words between a record and the mailbox window, word 0 first: 32-byte accesses
// while at least eight words remain, then at most one access each of 16, 8 and 4 bytes.
static VOID MoveWindowWords(PDEVICE_CONTEXT context, PULONG words, ULONG count, BOOLEAN toDevice)
{
    volatile UCHAR *window = static_cast<volatile UCHAR *>(context->Regions[KRM_REGION_CONFIG].Mapped) + KRM_MBOX_DATA;
    ULONG index = 0;
    ULONG chunk = KRM_WINDOW_STORE_WORDS;

    while (index < count) {
        while (count - index < chunk) {
            chunk /= 2;
        }
        MoveChunk(window + index * sizeof(ULONG), words + index, chunk, toDevice);
        index += chunk;
    }
}

VOID WriteMailboxWindow(PDEVICE_CONTEXT context, PULONG words, ULONG count)
{
    MoveWindowWords(context, words, count, TRUE);
}

VOID ReadMailboxWindow(PDEVICE_CONTEXT context, PULONG words, ULONG count)
{
    MoveWindowWords(context, words, count, FALSE);
}
