#include "Session.h"

#include "Catalog.h"
#include "Violation.h"

#include <VexloRegisters.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t kMaxOperations = 48;
// Limits that keep one input short: mapping 512 buffers costs a millisecond or more, and the
// device's outbound queue and each handle's inbox must keep room for the replies of opens.
constexpr unsigned kMaxMaps = 3;
constexpr unsigned kMaxOpens = 4;
constexpr unsigned kMaxDeviceMessages = 8;
constexpr unsigned kMaxWaits = 4;
constexpr ULONG kMaxLength = 12288;
// A removal costs the next input a new world, so it takes a word that mutations rarely make.
constexpr uint16_t kSurpriseRemoval = 0x5AFE;
constexpr std::chrono::milliseconds kDpcTimeout{5000};

// Another client process in this address space: handles and mappings of its own.
HANDLE OtherProcessId()
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(::getpid()) + 0x10000);
}

ULONG DecodeLength(FuzzInput &input, size_t natural)
{
    switch (input.Byte() % 8) {
    case 0: return 0;
    case 1: return natural > 0 ? static_cast<ULONG>(natural - 1) : 1;
    case 2: return static_cast<ULONG>(natural + 1);
    case 3: return input.Read<uint16_t>() % kMaxLength;
    default: return static_cast<ULONG>(natural);
    }
}

uint32_t SmallOrWide(FuzzInput &input)
{
    uint8_t value = input.Byte();
    return value < 0xF0 ? value % 16 : input.Read<uint32_t>();
}

bool IsMapCode(ULONG code)
{
    return code == IOCTL_MAP_PLAYBACK_BUFFERS || code == IOCTL_MAP_RECORD_BUFFERS;
}

bool Untouched(const std::vector<uint8_t> &buffer, size_t from)
{
    return std::all_of(buffer.begin() + static_cast<ptrdiff_t>(std::min(from, buffer.size())), buffer.end(),
                       [](uint8_t byte) { return byte == UserArena::kFill; });
}

// Rewrites a record in place, word by word where the words are aligned, as a second thread of
// the client would while the driver reads it.
void Rewrite(uint8_t *at, const std::vector<uint8_t> &contents)
{
    size_t i = 0;
    if (reinterpret_cast<uintptr_t>(at) % sizeof(uint64_t) == 0) {
        for (; i + sizeof(uint64_t) <= contents.size(); i += sizeof(uint64_t)) {
            uint64_t word;
            std::memcpy(&word, contents.data() + i, sizeof(word));
            __atomic_store_n(reinterpret_cast<uint64_t *>(at + i), word, __ATOMIC_RELAXED);
        }
    }
    for (; i < contents.size(); ++i) {
        __atomic_store_n(at + i, contents[i], __ATOMIC_RELAXED);
    }
}

} // namespace

Session::Session(DriverWorld &world, PVOID threadObject)
    : world_(world), otherClient_(OtherProcessId()), pool_(client_, threadObject), registrations_{{nullptr, nullptr}}
{
    removed_ = world_.node->State() == kernel::DeviceState::SurpriseRemoved;
}

Session::~Session()
{
    for (Slot &slot : slots_) {
        if (slot.file) {
            CloseSlot(slot, 0);
        }
    }
    if (removed_) {
        return;
    }
    // What the next input must not inherit: a stream, registered events, changed settings.
    std::unique_ptr<kernel::FileHandle> file;
    if (kernel::FileHandle::Open(*world_.node, client_, kernel::kFileReadData | kernel::kFileWriteData, file) !=
        STATUS_SUCCESS) {
        Violation("a handle for the reset between inputs could not be opened");
    }
    world_.device.Log().Clear();
    BANK_EVENTS_RECORD none{};
    file->DeviceIoControl(client_, IOCTL_SET_BANK_EVENTS, &none, sizeof(none), nullptr, 0);
    file->DeviceIoControl(client_, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);
    SETTINGS_RECORD defaults{RateCode48000, 9, 5, 1};
    file->DeviceIoControl(client_, IOCTL_SET_SETTINGS, &defaults, sizeof(defaults), nullptr, 0);
    file->Close(client_);
    CheckRegisterWrites("the reset between inputs", 0, kConfigBlock | kMailboxWindow);
    for (PKEVENT event : pool_.Events()) {
        if (pool_.DriverReferences(event) != 0) {
            Violation("the driver still holds %ld references on event %p after its registration was cleared",
                      static_cast<long>(pool_.DriverReferences(event)), static_cast<void *>(event));
        }
    }
}

void Session::Run(FuzzInput &input)
{
    for (size_t n = 0; n < kMaxOperations && !input.Empty(); ++n) {
        uint8_t operation = input.Byte() % 16;
        if (operation <= 8) {
            Ioctl(input);
            continue;
        }
        switch (operation) {
        case 9: OpenSlot(input.Byte()); break;
        case 10: {
            Slot *slot = PickSlot(input.Byte());
            uint8_t how = input.Byte();
            if (slot != nullptr) {
                CloseSlot(*slot, how);
            }
            break;
        }
        case 11: StepBank(input.Byte()); break;
        case 12: Broadcast(input); break;
        case 13: AsyncWait(input); break;
        case 14: pool_.Close(input.Byte()); break;
        default: {
            uint8_t which = input.Byte();
            if (which < 8) {
                PowerCycle();
            } else if (which == 0xFF && input.Read<uint16_t>() == kSurpriseRemoval && !removed_) {
                world_.node->SurpriseRemove();
                removed_ = true;
            }
            break;
        }
        }
    }
}

kernel::LocalProcessCaller &Session::CallerOf(uint8_t selector)
{
    return selector % 4 == 3 ? otherClient_ : client_;
}

Session::Slot *Session::PickSlot(uint8_t selector)
{
    Slot *open[kSlots];
    size_t count = 0;
    for (Slot &slot : slots_) {
        if (slot.file) {
            open[count++] = &slot;
        }
    }
    return count == 0 ? nullptr : open[selector % count];
}

void Session::OpenSlot(uint8_t accessSelector)
{
    static const ACCESS_MASK kAccess[] = {kernel::kFileReadData | kernel::kFileWriteData,
                                          kernel::kFileReadData | kernel::kFileWriteData, kernel::kFileReadData,
                                          kernel::kFileWriteData, 0};
    auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot &slot) { return !slot.file; });
    if (free == slots_.end()) {
        return;
    }
    ACCESS_MASK access = kAccess[accessSelector % (sizeof(kAccess) / sizeof(kAccess[0]))];
    world_.device.Log().Clear();
    NTSTATUS status = kernel::FileHandle::Open(*world_.node, CallerOf(accessSelector >> 4), access, free->file);
    NTSTATUS expected = removed_ ? STATUS_DELETE_PENDING : STATUS_SUCCESS;
    if (status != expected) {
        Violation("opening a handle gave %#x, expected %#x", static_cast<unsigned>(status),
                  static_cast<unsigned>(expected));
    }
    free->access = access;
    free->receives = false;
    CheckRegisterWrites("a handle's open", 0, kWritesNothing);
}

void Session::CloseSlot(Slot &slot, uint8_t how)
{
    kernel::LocalProcessCaller &caller = CallerOf(how);
    world_.device.Log().Clear();
    // The cleanup ends the held waits, and a wait that has not begun yet finds the handle
    // gone; the close follows once they all returned.
    slot.file->Cleanup(caller);
    for (std::thread &wait : slot.waits) {
        wait.join();
    }
    slot.waits.clear();
    slot.file->Close(caller);
    slot.file.reset();
    CheckRegisterWrites("a handle's close", 0, kConfigBlock | kMailboxWindow);
}

ULONG Session::DecodeCode(FuzzInput &input)
{
    uint8_t kind = input.Byte();
    if (kind < 0xA0) {
        return kCodes[kind % kCodeCount].code;
    }
    uint8_t shape = input.Byte();
    ULONG method = shape & 3;
    ULONG access = (shape >> 2) & 3;
    if (kind < 0xD0) {
        ULONG function = (kCodes[input.Byte() % kCodeCount].code >> 2) & 0xFFF;
        return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, access);
    }
    if (kind < 0xF0) {
        return CTL_CODE(FILE_DEVICE_UNKNOWN, input.Read<uint16_t>() & 0xFFF, method, access);
    }
    return input.Read<uint32_t>();
}

void Session::BuildRecord(const CodeInfo *info, FuzzInput &input, std::vector<uint8_t> &record)
{
    std::fill(record.begin(), record.end(), 0);
    auto copy = [&record](const void *bytes, size_t length) {
        if (!record.empty()) {
            std::memcpy(record.data(), bytes, std::min(length, record.size()));
        }
    };
    switch (info != nullptr ? info->record : Record::None) {
    case Record::Settings: {
        SETTINGS_RECORD settings{SmallOrWide(input), SmallOrWide(input), SmallOrWide(input), SmallOrWide(input)};
        copy(&settings, sizeof(settings));
        break;
    }
    case Record::BankEvents: {
        auto pick = [&] {
            uint8_t which = input.Byte();
            return which < 0xF0 ? pool_.Value(which) : input.Read<uint64_t>();
        };
        BANK_EVENTS_RECORD events{pick(), pick()};
        copy(&events, sizeof(events));
        break;
    }
    case Record::Message: {
        static const uint32_t kCounts[] = {
            0, 3, MESSAGE_MIN_DWORDS, 5, MESSAGE_MAX_DWORDS - 1, MESSAGE_MAX_DWORDS, MESSAGE_MAX_DWORDS + 1};
        MESSAGE_RECORD message{};
        message.message.header.word0 = input.Read<uint32_t>();
        message.message.header.word1 = input.Read<uint32_t>();
        message.message.header.word2 = input.Read<uint32_t>();
        input.Fill(message.message.bytes + sizeof(MESSAGE_HEADER), input.Byte() % 64);
        uint8_t count = input.Byte() % 8;
        message.dwordCount = count < 7 ? kCounts[count] : input.Read<uint32_t>();
        copy(&message, sizeof(message));
        break;
    }
    case Record::RegisterRead: {
        std::vector<ULONG> lengths = world_.device.MemoryRegionLengths();
        uint8_t region = input.Byte();
        REGISTER_READ_RECORD read{region < 0xF0 ? region % 4u : input.Read<uint32_t>(), 0};
        ULONG length = lengths[read.region % lengths.size()];
        const uint32_t kOffsets[] = {0,          KRM_PCIE_LOAD, KRM_INPUT_LATENCY, KRM_MBOX_RX_STATUS, length - 4,
                                     length - 3, length};
        uint8_t offset = input.Byte() % 8;
        read.offset = offset < 7 ? kOffsets[offset] : input.Read<uint32_t>();
        copy(&read, sizeof(read));
        break;
    }
    case Record::ReceiveFlag: {
        RECEIVE_FLAG_RECORD flag{input.Byte(), {}};
        copy(&flag, sizeof(flag));
        break;
    }
    case Record::None: input.Fill(record.data(), std::min<size_t>(record.size(), 32)); break;
    }
}

void Session::EnsureReceiving(Slot &slot)
{
    if (!slot.receives) {
        RECEIVE_FLAG_RECORD flag{1, {}};
        if (slot.file->DeviceIoControl(client_, IOCTL_SET_MESSAGE_RECEIVE, &flag, sizeof(flag), nullptr, 0).status ==
            STATUS_SUCCESS) {
            slot.receives = true;
        }
    }
    // A read is traffic: the driver polls the mailbox fast again, so the reply is seen at once.
    std::vector<uint8_t> batch(sizeof(MESSAGE_BATCH_RECORD));
    slot.file->DeviceIoControl(client_, IOCTL_READ_MESSAGES, nullptr, 0, batch.data(),
                               static_cast<ULONG>(batch.size()));
}

NTSTATUS Session::KernelPrecheck(const Slot &slot, ULONG code, const void *input, ULONG inputLength, const void *output,
                                 ULONG outputLength) const
{
    ULONG required = ACCESS_FROM_CTL_CODE(code);
    if (((required & FILE_READ_ACCESS) != 0 && (slot.access & kernel::kFileReadData) == 0) ||
        ((required & FILE_WRITE_ACCESS) != 0 && (slot.access & kernel::kFileWriteData) == 0)) {
        return STATUS_ACCESS_DENIED;
    }
    if (METHOD_FROM_CTL_CODE(code) != METHOD_NEITHER &&
        ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0))) {
        return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_PENDING;
}

void Session::Ioctl(FuzzInput &input)
{
    Slot *slot = PickSlot(input.Byte());
    if (slot == nullptr) {
        OpenSlot(0);
        slot = PickSlot(0);
        if (slot == nullptr) {
            return;
        }
    }
    kernel::LocalProcessCaller &caller = CallerOf(input.Byte());
    ULONG code = DecodeCode(input);
    const CodeInfo *info = FindCode(code);
    ULONG inputLength = DecodeLength(input, info != nullptr ? info->inputSize : 0);
    ULONG outputLength = DecodeLength(input, info != nullptr ? info->outputSize : 0);
    bool neither = METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER;

    if (code == IOCTL_WAIT_MESSAGES) {
        if (waits_ < kMaxWaits) {
            ++waits_;
            slot->waits.emplace_back([file = slot->file.get(), &caller, outputLength] {
                std::vector<uint8_t> batch(outputLength);
                kernel::IoResult result =
                    file->DeviceIoControl(caller, IOCTL_WAIT_MESSAGES, nullptr, 0, batch.data(), outputLength);
                if (result.status == STATUS_SUCCESS && result.information > 16) {
                    Violation("a held wait completed with %lu messages still queued, more than an inbox holds",
                              static_cast<unsigned long>(result.information));
                }
            });
        }
        return;
    }
    if ((IsMapCode(code) && ++maps_ > kMaxMaps) || (code == IOCTL_OPEN_CONNECTION && ++opens_ > kMaxOpens)) {
        return;
    }
    if (code == IOCTL_OPEN_CONNECTION) {
        ++deviceMessages_;
        EnsureReceiving(*slot);
    }

    std::vector<uint8_t> record(inputLength);
    BuildRecord(info, input, record);
    std::vector<uint8_t> rewritten;
    Placement inputPlace = Placement::Heap;
    Placement outputPlace = Placement::Heap;
    uint16_t inputSlack = 0;
    uint16_t outputSlack = 0;
    if (neither) {
        inputPlace = static_cast<Placement>(input.Byte() % static_cast<uint8_t>(Placement::Count));
        inputSlack = input.Read<uint16_t>();
        outputPlace = static_cast<Placement>(input.Byte() % static_cast<uint8_t>(Placement::Count));
        outputSlack = input.Read<uint16_t>();
        if (input.Bit() && inputLength != 0 && inputPlace == Placement::Heap) {
            rewritten.resize(inputLength);
            BuildRecord(info, input, rewritten);
        }
    } else {
        if (input.Byte() % 16 == 0) {
            inputPlace = Placement::Null;
        }
        if (input.Byte() % 16 == 0) {
            outputPlace = Placement::Null;
        }
    }

    arena_.Reset();
    std::vector<uint8_t> inputHeap(record);
    std::vector<uint8_t> outputHeap(outputLength, UserArena::kFill);
    uint8_t *in = inputPlace == Placement::Heap ? inputHeap.data() : arena_.Place(inputPlace, inputLength, inputSlack);
    uint8_t *out =
        outputPlace == Placement::Heap ? outputHeap.data() : arena_.Place(outputPlace, outputLength, outputSlack);
    if (inputPlace != Placement::Heap && in != nullptr) {
        arena_.Store(in, record.data(), record.size());
    }
    arena_.Snapshot();

    world_.device.Log().Clear();
    uint32_t controlBefore = world_.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL);
    std::atomic<bool> stop{false};
    std::thread racer;
    if (!rewritten.empty()) {
        racer = std::thread([&] {
            for (bool flip = false; !stop.load(std::memory_order_relaxed); flip = !flip) {
                Rewrite(in, flip ? rewritten : record);
            }
        });
    }
    kernel::IoResult result = slot->file->DeviceIoControl(caller, code, in, inputLength, out, outputLength);
    if (racer.joinable()) {
        stop.store(true);
        racer.join();
    }

    const char *name = info != nullptr ? info->name : "an unassigned code";
    NTSTATUS precheck = KernelPrecheck(*slot, code, in, inputLength, out, outputLength);
    bool reached = precheck == STATUS_PENDING;
    if (!reached && (result.status != precheck || result.information != 0)) {
        Violation("%s (%#x) completed with %#x, %lu; the I/O manager answers %#x", name, static_cast<unsigned>(code),
                  static_cast<unsigned>(result.status), static_cast<unsigned long>(result.information),
                  static_cast<unsigned>(precheck));
    }
    bool callerContext = IsCallerContextCode(code);
    if (reached && !callerContext) {
        NTSTATUS expected = removed_ ? STATUS_DELETE_PENDING : STATUS_SUCCESS;
        if ((removed_ || info == nullptr) && (result.status != expected || result.information != 0)) {
            Violation("%s (%#x) completed with %#x, %lu; expected %#x, 0", name, static_cast<unsigned>(code),
                      static_cast<unsigned>(result.status), static_cast<unsigned long>(result.information),
                      static_cast<unsigned>(expected));
        }
    }
    CheckRegisterWrites(name, code, reached && info != nullptr ? info->writes : kWritesNothing);
    if (code == IOCTL_SET_SETTINGS &&
        (world_.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & KRM_CFG_CONTROL_STREAM_ENABLE) !=
            (controlBefore & KRM_CFG_CONTROL_STREAM_ENABLE)) {
        Violation("a settings change started or stopped the stream (control %#x before, %#x after)", controlBefore,
                  world_.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL));
    }

    if (neither) {
        // Only a map request that succeeded writes the caller's memory, and only its table.
        bool table = reached && IsMapCode(code) && result.status == STATUS_SUCCESS;
        size_t tableBytes = table ? sizeof(BUFFER_ADDRESS_TABLE) : 0;
        bool outputIntact = outputPlace == Placement::Heap ? Untouched(outputHeap, tableBytes)
                                                           : arena_.UnchangedOutside(out, tableBytes);
        if (!outputIntact || (outputPlace == Placement::Heap && !arena_.UnchangedOutside(nullptr, 0)) ||
            (rewritten.empty() && inputHeap != record)) {
            Violation("%s (%#x, %#x) wrote caller memory outside the %zu bytes of its reply", name,
                      static_cast<unsigned>(code), static_cast<unsigned>(result.status), tableBytes);
        }
    }
    if (reached && callerContext) {
        ULONG_PTR information = IsMapCode(code) ? outputLength : code == IOCTL_SET_BANK_EVENTS ? inputLength : 1;
        if (result.information != information) {
            Violation("%s completed with information %lu, expected %lu", name,
                      static_cast<unsigned long>(result.information), static_cast<unsigned long>(information));
        }
    }
    if (reached && code == IOCTL_SET_BANK_EVENTS) {
        bool readable = inputPlace == Placement::Heap ? inputLength >= sizeof(BANK_EVENTS_RECORD)
                                                      : arena_.Readable(in, sizeof(BANK_EVENTS_RECORD));
        CheckBankEvents(caller, record, rewritten, readable, inputLength, result.status);
    }
    if (reached && code == IOCTL_SET_MESSAGE_RECEIVE && !removed_ && inputLength >= sizeof(RECEIVE_FLAG_RECORD)) {
        slot->receives = record[0] != 0;
    }
}

void Session::AsyncWait(FuzzInput &input)
{
    Slot *slot = PickSlot(input.Byte());
    kernel::LocalProcessCaller &caller = CallerOf(input.Byte());
    ULONG outputLength = DecodeLength(input, sizeof(MESSAGE_BATCH_RECORD));
    if (slot == nullptr || waits_ >= kMaxWaits) {
        return;
    }
    ++waits_;
    slot->waits.emplace_back([file = slot->file.get(), &caller, outputLength] {
        std::vector<uint8_t> batch(outputLength);
        file->DeviceIoControl(caller, IOCTL_WAIT_MESSAGES, nullptr, 0, batch.data(), outputLength);
    });
}

void Session::CheckBankEvents(kernel::LocalProcessCaller &caller, const std::vector<uint8_t> &captured,
                              const std::vector<uint8_t> &rewritten, bool readable, ULONG inputLength, NTSTATUS status)
{
    auto reference = [&](ULONG64 value, PKEVENT *event) {
        if (&caller == &client_) {
            return pool_.Reference(value, event);
        }
        *event = nullptr;
        return value == 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    };
    auto record = [](const std::vector<uint8_t> &bytes) {
        BANK_EVENTS_RECORD events{};
        std::memcpy(&events, bytes.data(), std::min(bytes.size(), sizeof(events)));
        return events;
    };
    // The outcome of one capture of the two handles: the first that fails gives the status,
    // and an event referenced before it stays registered.
    struct Outcome {
        NTSTATUS status;
        Registration registration;
    };
    std::vector<Outcome> outcomes;
    if (inputLength < sizeof(BANK_EVENTS_RECORD)) {
        outcomes.push_back({STATUS_BUFFER_TOO_SMALL, {nullptr, nullptr}});
    } else if (!readable) {
        outcomes.push_back({STATUS_ACCESS_VIOLATION, {nullptr, nullptr}});
    } else {
        std::vector<BANK_EVENTS_RECORD> versions{record(captured)};
        if (!rewritten.empty()) {
            versions.push_back(record(rewritten));
        }
        for (const BANK_EVENTS_RECORD &evenFrom : versions) {
            for (const BANK_EVENTS_RECORD &oddFrom : versions) {
                Outcome outcome{STATUS_SUCCESS, {nullptr, nullptr}};
                outcome.status = reference(evenFrom.evenBankEvent, &outcome.registration.even);
                if (NT_SUCCESS(outcome.status)) {
                    outcome.status = reference(oddFrom.oddBankEvent, &outcome.registration.odd);
                }
                outcomes.push_back(outcome);
            }
        }
    }
    std::vector<Registration> matching;
    for (const Outcome &outcome : outcomes) {
        bool match = outcome.status == status;
        for (PKEVENT event : pool_.Events()) {
            LONG_PTR expected = (outcome.registration.even == event) + (outcome.registration.odd == event);
            match = match && pool_.DriverReferences(event) == expected;
        }
        if (match) {
            matching.push_back(outcome.registration);
        }
    }
    if (matching.empty()) {
        Violation("bank events registration completed with %#x and references %ld/%ld on the pool's events, "
                  "which no capture of the record explains",
                  static_cast<unsigned>(status), static_cast<long>(pool_.DriverReferences(pool_.Events()[0])),
                  static_cast<long>(pool_.DriverReferences(pool_.Events()[1])));
    }
    registrations_ = matching;
}

void Session::StepBank(uint8_t counter)
{
    for (PKEVENT event : pool_.Events()) {
        KeClearEvent(event);
    }
    world_.device.Log().Clear();
    uint64_t served = world_.node->DpcsServed();
    world_.device.EmitBank(counter);
    if (removed_) {
        // Off the bus the device raises no interrupt: there is no DPC to wait for, and none may
        // run, write or set an event.
        if (world_.node->DpcsServed() != served) {
            Violation("a DPC ran for bank %u of a surprise-removed device", counter);
        }
        CheckRegisterWrites("a bank after surprise removal", 0, kWritesNothing);
        for (PKEVENT event : pool_.Events()) {
            if (KeReadStateEvent(event) != 0) {
                Violation("bank %u of a surprise-removed device set event %p", counter, static_cast<void *>(event));
            }
        }
        return;
    }
    if (!world_.node->WaitForDpcs(served + 1, kDpcTimeout)) {
        Violation("no DPC ran for bank %u within %lld ms", counter, static_cast<long long>(kDpcTimeout.count()));
    }
    CheckRegisterWrites("a bank's interrupt", 0, kWritesNothing);
    std::vector<Registration> matching;
    for (const Registration &registration : registrations_) {
        PKEVENT expected = (counter & 1) == 0 ? registration.even : registration.odd;
        bool match = true;
        for (PKEVENT event : pool_.Events()) {
            match = match && (KeReadStateEvent(event) != 0) == (event == expected);
        }
        if (match) {
            matching.push_back(registration);
        }
    }
    if (matching.empty()) {
        Violation("bank %u set events %ld/%ld, which no registration of the record explains", counter,
                  static_cast<long>(KeReadStateEvent(pool_.Events()[0])),
                  static_cast<long>(KeReadStateEvent(pool_.Events()[1])));
    }
    registrations_ = matching;
}

void Session::PowerCycle()
{
    if (removed_) {
        return;
    }
    world_.device.Log().Clear();
    NTSTATUS down = world_.node->PowerDown();
    NTSTATUS up = world_.node->PowerUp();
    if (down != STATUS_SUCCESS || up != STATUS_SUCCESS) {
        Violation("power cycle failed: down %#x, up %#x", static_cast<unsigned>(down), static_cast<unsigned>(up));
    }
    CheckRegisterWrites("a power cycle", 0, kAnyRegister);
}

void Session::Broadcast(FuzzInput &input)
{
    uint8_t what = input.Byte();
    if ((what & 0x80) != 0) {
        world_.device.Mailbox().SetDefaultPolicy((what & 1) != 0 ? hardware::ConnectionPolicy::Refuse
                                                                 : hardware::ConnectionPolicy::Accept);
        return;
    }
    uint32_t word1 = input.Read<uint32_t>();
    std::vector<uint8_t> payload(input.Byte() % 64);
    input.Fill(payload.data(), payload.size());
    if (deviceMessages_ < kMaxDeviceMessages) {
        ++deviceMessages_;
        world_.device.Mailbox().SendBroadcast(word1, payload);
    }
}

void Session::CheckRegisterWrites(const char *operation, ULONG code, uint32_t allowed)
{
    if (removed_) {
        allowed = kWritesNothing;
    }
    for (const hardware::RegisterAccess &write : world_.device.Log().Writes()) {
        bool config = write.region == KRM_REGION_CONFIG && write.offset + write.width <= KRM_CFG_BLOCK_SIZE;
        bool window = write.region == KRM_REGION_CONFIG && write.offset >= KRM_MBOX_DATA &&
                      write.offset + write.width <= KRM_MBOX_DATA + KRM_MBOX_DATA_SIZE;
        // The message thread releases what the device sent at any time; the device counts a
        // release of anything it did not send.
        bool release = !removed_ && write.region == KRM_REGION_CONFIG && write.offset == KRM_MBOX_RX_STATUS &&
                       write.width == sizeof(ULONG);
        bool owned = (allowed & kAnyRegister) != 0 || release || (config && (allowed & kConfigBlock) != 0) ||
                     (window && (allowed & kMailboxWindow) != 0);
        if (!owned) {
            Violation("%s (%#x) wrote %u bytes at region %u offset %#x (%#x), which it does not own%s", operation,
                      static_cast<unsigned>(code), write.width, write.region, write.offset, write.Value(),
                      removed_ ? " after surprise removal" : "");
        }
    }
    if (world_.device.Mailbox().Count().strayReleases != 0) {
        Violation("the driver released a device message that was not waiting");
    }
}
