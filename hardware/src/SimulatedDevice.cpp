#include <hardware/SimulatedDevice.h>

#include <VexloPublic.h>
#include <VexloRegisters.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace hardware {

namespace {

constexpr uint16_t kVendorId = 0x1E5A;
constexpr uint16_t kDeviceId = 0x0256;
constexpr uint8_t kMsiCapabilityId = 0x05;
constexpr uint32_t kCapabilitiesPointer = 0x34;

constexpr uint32_t kDescriptorChannelBits = 0xFF;
// A descriptor's offset field lies below its channel field; the address mask covers the rest.
constexpr uint32_t kDescriptorOffsetBits = (1u << KRM_DESC_CHANNEL_SHIFT) - 1;

// The low word of a base-address entry, where only the address bits of the mask stick.
bool IsBaseAddressLowWord(uint32_t region, uint32_t offset)
{
    return region == KRM_REGION_BASE && offset >= KRM_PLAYBACK_BASE &&
           offset < KRM_RECORD_BASE + 8 * VEXLO_CHANNELS_PER_DIRECTION && (offset - KRM_PLAYBACK_BASE) % 8 == 0;
}

// Registers the device owns: writes to them change nothing.
bool IsReadOnly(uint32_t region, uint32_t offset)
{
    if (region != KRM_REGION_CONFIG) {
        return false;
    }
    return offset == KRM_PCIE_LOAD || offset == KRM_INPUT_LATENCY || offset == KRM_OUTPUT_LATENCY ||
           offset == KRM_INTERFACE_VERSION || offset >= KRM_INFO_LENGTH;
}

} // namespace

SimulatedDevice::SimulatedDevice(DeviceDescription description)
    : description_(std::move(description)), clock_([this](const ClockTick &tick) { TransferHalf(tick); },
                                                   [this](const ClockTick &tick) { EndHalfBuffer(tick); },
                                                   [this](const TimingConditions &conditions) {
                                                       if (TimingPage *page = timingPage_.load()) {
                                                           page->StreamConditions(conditions);
                                                       }
                                                   })
{
    if ((description_.addressMask | kDescriptorOffsetBits) != 0xFFFFFFFF) {
        throw std::invalid_argument("the address mask must hold bits 18-31");
    }
    for (uint32_t length : description_.regionLengths) {
        regions_.emplace_back(length, 0);
    }
    if (!regions_.empty()) {
        std::vector<uint8_t> &config = regions_[KRM_REGION_CONFIG];
        auto put32 = [&config](uint32_t offset, uint32_t value) {
            if (offset + 4 <= config.size()) {
                std::memcpy(&config[offset], &value, 4);
            }
        };
        ResetConfigurationBlock();
        put32(KRM_INTERFACE_VERSION, description_.interfaceVersion);
        put32(KRM_INPUT_LATENCY, description_.inputLatency);
        put32(KRM_OUTPUT_LATENCY, description_.outputLatency);
        put32(KRM_PCIE_LOAD, description_.pcieLoad);
        if (KRM_INFO_TEXT < config.size()) {
            const std::string &text = description_.informationText;
            size_t room = config.size() - KRM_INFO_TEXT;
            uint16_t length = static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF));
            std::memcpy(&config[KRM_INFO_LENGTH], &length, sizeof(length));
            std::memcpy(&config[KRM_INFO_TEXT], text.data(), std::min<size_t>(text.size(), room));
        }
    }
    std::memcpy(&configSpace_[0x00], &kVendorId, 2);
    std::memcpy(&configSpace_[0x02], &kDeviceId, 2);
    configSpace_[0x0B] = 0x04; // multimedia controller
    configSpace_[0x0A] = 0x01; // audio
    configSpace_[kCapabilitiesPointer] = KRM_PCI_MSI_CONTROL;
    configSpace_[KRM_PCI_MSI_CONTROL] = kMsiCapabilityId;
}

std::vector<ULONG> SimulatedDevice::MemoryRegionLengths() const
{
    return {description_.regionLengths.begin(), description_.regionLengths.end()};
}

ULONG SimulatedDevice::ReadConfigSpace(ULONG offset, void *buffer, ULONG length)
{
    std::lock_guard lock(lock_);
    if (offset >= configSpace_.size()) {
        return 0;
    }
    ULONG count = std::min<ULONG>(length, static_cast<ULONG>(configSpace_.size()) - offset);
    std::memcpy(buffer, &configSpace_[offset], count);
    return count;
}

ULONG SimulatedDevice::WriteConfigSpace(ULONG offset, const void *buffer, ULONG length)
{
    std::lock_guard lock(lock_);
    if (offset >= configSpace_.size()) {
        return 0;
    }
    ULONG count = std::min<ULONG>(length, static_cast<ULONG>(configSpace_.size()) - offset);
    std::memcpy(&configSpace_[offset], buffer, count);
    return count;
}

void SimulatedDevice::ReadRegister(ULONG region, ULONG offset, void *value, ULONG width)
{
    if (region == KRM_REGION_CONFIG && Mailbox::Decodes(offset, width)) {
        mailbox_.Read(offset, value, width);
    } else {
        std::lock_guard lock(lock_);
        if (region < regions_.size() && offset + width <= regions_[region].size()) {
            std::memcpy(value, &regions_[region][offset], width);
        } else {
            // Reads that decode to nothing return all ones, as on the bus.
            std::memset(value, 0xFF, width);
        }
    }
    log_.Record(RegisterAccess::Kind::Read, region, offset, value, width);
}

kernel::AccessId SimulatedDevice::WriteRegister(ULONG region, ULONG offset, const void *value, ULONG width)
{
    if (region == KRM_REGION_CONFIG && Mailbox::Decodes(offset, width)) {
        mailbox_.Write(offset, value, width);
    } else {
        std::lock_guard lock(lock_);
        if (region < regions_.size() && offset + width <= regions_[region].size() && !IsReadOnly(region, offset)) {
            std::memcpy(&regions_[region][offset], value, width);
            for (uint32_t word = offset & ~3u; word < offset + width; word += 4) {
                if (IsBaseAddressLowWord(region, word)) {
                    StoreWord(region, word, LoadWord(region, word) & description_.addressMask);
                }
            }
        }
    }
    kernel::AccessId id = log_.Record(RegisterAccess::Kind::Write, region, offset, value, width);
    if (region == KRM_REGION_CONFIG && offset <= KRM_CFG_CONTROL && offset + width > KRM_CFG_CONTROL) {
        UpdateStreaming();
    }
    return id;
}

void SimulatedDevice::UpdateStreaming()
{
    uint32_t control;
    uint32_t rateCode;
    uint32_t bufferSizeCode;
    uint32_t channelCountCode;
    bool floatSamples;
    {
        std::lock_guard lock(lock_);
        control = LoadWord(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & KRM_CFG_CONTROL_STREAM_ENABLE;
        rateCode = LoadWord(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_RATE) & 0xF;
        bufferSizeCode = LoadWord(KRM_REGION_CONFIG, KRM_CFG_BUFFER_SIZE) & 0xF;
        channelCountCode = LoadWord(KRM_REGION_CONFIG, KRM_CFG_CHANNEL_COUNT) & 0xF;
        floatSamples = (LoadWord(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_FORMAT) & 1) != 0;
    }
    if (control == 0) {
        clock_.Stop();
        return;
    }
    // DSD rates and codes that are no rate do not run the clock.
    std::optional<uint32_t> rate = SampleRateOfCode(rateCode);
    if (control != KRM_CFG_CONTROL_STREAM_ENABLE || !rate || clock_.Running()) {
        return;
    }
    std::array<uint64_t, DmaEngine::kChannels> playback{};
    std::array<uint64_t, DmaEngine::kChannels> record{};
    for (uint32_t channel = 0; channel < DmaEngine::kChannels; ++channel) {
        playback[channel] = ChannelBufferAddress(Direction::Playback, channel).value_or(0);
        record[channel] = ChannelBufferAddress(Direction::Record, channel).value_or(0);
    }
    uint32_t frames = 2u << bufferSizeCode;
    dmaEngine_.Configure({*rate, frames, 2u << channelCountCode, floatSamples}, playback, record);
    halvesSinceStart_ = 0;
    if (TimingPage *page = timingPage_.load()) {
        page->StreamStarted(*rate, frames);
    }
    if (!description_.manualClock) {
        clock_.Start(*rate, frames);
    }
}

void SimulatedDevice::TransferHalf(const ClockTick &tick)
{
    const uint32_t advanced = tick.advanced;
    {
        std::lock_guard lock(lock_);
        const uint8_t *counter = BankCounterByte();
        comingCounter_ = static_cast<uint8_t>((counter != nullptr ? *counter : 0) + advanced);
    }
    // The half that ends is the one the new counter's parity names. After a stall every elapsed
    // half has ended; the last two of them are all that is left to move.
    const uint8_t bank = comingCounter_;
    uint32_t halves = std::min<uint32_t>(advanced, 2);
    halvesSinceStart_ += advanced;
    if (kernel::DmaPort *port = dma_.load()) {
        auto started = std::chrono::steady_clock::now();
        for (uint32_t k = halves; k > 0; --k) {
            dmaEngine_.TransferHalf(*port, (bank - (k - 1)) & 1, halvesSinceStart_ - (k - 1));
        }
        halvesTransferred_.fetch_add(halves);
        // The load register shows the transfer's cost in microseconds per 16 frames.
        auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
        SetPcieLoad(static_cast<uint32_t>(spent.count() * 16 / dmaEngine_.Format().frames / 1000));
    }
}

void SimulatedDevice::EndHalfBuffer(const ClockTick &tick)
{
    {
        std::lock_guard lock(lock_);
        if (uint8_t *counter = BankCounterByte()) {
            *counter = comingCounter_;
        }
    }
    if (TimingPage *page = timingPage_.load()) {
        page->Record(comingCounter_, tick.advanced, halvesSinceStart_, tick.deadlineNs, tick.wokeNs, tick.transferredNs,
                     MonotonicNanoseconds());
    }
    RaiseInterrupt();
}

void SimulatedDevice::StepBank()
{
    const int64_t now = MonotonicNanoseconds();
    ClockTick tick{1, now, now, 0};
    TransferHalf(tick);
    tick.transferredNs = MonotonicNanoseconds();
    EndHalfBuffer(tick);
}

void SimulatedDevice::RaiseInterrupt()
{
    if (kernel::InterruptLine *line = interruptLine_.load()) {
        interruptsRaised_.fetch_add(1);
        line->Raise();
    }
}

void SimulatedDevice::ConnectInterruptLine(kernel::InterruptLine *line)
{
    interruptLine_.store(line);
}

uint8_t SimulatedDevice::BankCounter() const
{
    std::lock_guard lock(lock_);
    const uint8_t *counter = const_cast<SimulatedDevice *>(this)->BankCounterByte();
    return counter != nullptr ? *counter : 0;
}

uint8_t *SimulatedDevice::BankCounterByte()
{
    if (regions_.size() <= KRM_REGION_PIO || regions_[KRM_REGION_PIO].size() <= KRM_PIOBANK_ADDR) {
        return nullptr;
    }
    return &regions_[KRM_REGION_PIO][KRM_PIOBANK_ADDR];
}

void SimulatedDevice::EmitBank(uint8_t counter)
{
    {
        std::lock_guard lock(lock_);
        if (uint8_t *byte = BankCounterByte()) {
            *byte = counter;
        }
    }
    RaiseInterrupt();
}

void SimulatedDevice::BarrierAfter(kernel::AccessId access)
{
    log_.MarkBarrier(access);
}

void SimulatedDevice::ResetConfigurationBlock()
{
    if (regions_.empty() || regions_[KRM_REGION_CONFIG].size() < KRM_CFG_BLOCK_SIZE) {
        return;
    }
    std::fill_n(regions_[KRM_REGION_CONFIG].begin(), KRM_CFG_BLOCK_SIZE, 0);
    StoreWord(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_RATE, description_.resetRateCode);
    StoreWord(KRM_REGION_CONFIG, KRM_CFG_BUFFER_SIZE, description_.resetBufferSizeCode);
    StoreWord(KRM_REGION_CONFIG, KRM_CFG_CHANNEL_COUNT, description_.resetChannelCountCode);
    StoreWord(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_FORMAT, description_.resetSampleFormat);
}

void SimulatedDevice::SetPowered(bool powered)
{
    if (!powered) {
        clock_.Stop();
    }
    std::lock_guard lock(lock_);
    if (!powered) {
        ResetConfigurationBlock();
    }
    if (!powered) {
        for (uint32_t i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; ++i) {
            for (uint32_t table : {KRM_PLAYBACK_BASE, KRM_RECORD_BASE}) {
                StoreWord(KRM_REGION_BASE, table + 8 * i, 0);
                StoreWord(KRM_REGION_BASE, table + 8 * i + 4, 0);
            }
            for (uint32_t table : {KRM_PLAYBACK_DESC, KRM_RECORD_DESC}) {
                StoreWord(KRM_REGION_CONFIG, table + 4 * i, 0);
            }
        }
    }
}

void SimulatedDevice::ConnectDma(kernel::DmaPort *port)
{
    dma_.store(port);
    // Off the bus the device has no clock to run.
    if (port == nullptr) {
        clock_.Stop();
    }
}

std::optional<uint64_t> SimulatedDevice::ChannelBufferAddress(Direction direction, uint32_t channel) const
{
    if (channel >= VEXLO_CHANNELS_PER_DIRECTION) {
        return std::nullopt;
    }
    const bool record = direction == Direction::Record;
    const uint32_t entry = (record ? KRM_RECORD_BASE : KRM_PLAYBACK_BASE) + 8 * channel;
    const uint32_t descriptorOffset = (record ? KRM_RECORD_DESC : KRM_PLAYBACK_DESC) + 4 * channel;
    std::lock_guard lock(lock_);
    uint32_t descriptor = LoadWord(KRM_REGION_CONFIG, descriptorOffset);
    if (((descriptor >> KRM_DESC_CHANNEL_SHIFT) & kDescriptorChannelBits) != channel ||
        ((descriptor & KRM_DESC_RECORD) != 0) != record) {
        return std::nullopt;
    }
    uint64_t window =
        (static_cast<uint64_t>(LoadWord(KRM_REGION_BASE, entry + 4)) << 32) | LoadWord(KRM_REGION_BASE, entry);
    return window + (descriptor & kDescriptorOffsetBits);
}

bool SimulatedDevice::ReadMemory(uint64_t physicalAddress, void *buffer, size_t length) const
{
    kernel::DmaPort *dma = dma_.load();
    return dma != nullptr && dma->Read(physicalAddress, buffer, length);
}

bool SimulatedDevice::WriteMemory(uint64_t physicalAddress, const void *buffer, size_t length)
{
    kernel::DmaPort *dma = dma_.load();
    return dma != nullptr && dma->Write(physicalAddress, buffer, length);
}

uint32_t SimulatedDevice::LoadWord(uint32_t region, uint32_t offset) const
{
    uint32_t value = 0xFFFFFFFF;
    if (region < regions_.size() && offset + 4 <= regions_[region].size()) {
        std::memcpy(&value, &regions_[region][offset], 4);
    }
    return value;
}

void SimulatedDevice::StoreWord(uint32_t region, uint32_t offset, uint32_t value)
{
    if (region < regions_.size() && offset + 4 <= regions_[region].size()) {
        std::memcpy(&regions_[region][offset], &value, 4);
    }
}

uint32_t SimulatedDevice::PeekRegister(uint32_t region, uint32_t offset) const
{
    std::lock_guard lock(lock_);
    return LoadWord(region, offset);
}

uint32_t SimulatedDevice::PeekConfigSpace(uint32_t offset) const
{
    std::lock_guard lock(lock_);
    uint32_t value = 0;
    if (offset + 4 <= configSpace_.size()) {
        std::memcpy(&value, &configSpace_[offset], 4);
    }
    return value;
}

void SimulatedDevice::SetPcieLoad(uint32_t load)
{
    std::lock_guard lock(lock_);
    // Only the load field follows the transfers; the upper half is the device's own.
    uint32_t others = LoadWord(KRM_REGION_CONFIG, KRM_PCIE_LOAD) & ~uint32_t{KRM_PCIE_LOAD_MASK};
    StoreWord(KRM_REGION_CONFIG, KRM_PCIE_LOAD, others | (load & KRM_PCIE_LOAD_MASK));
}

void SimulatedDevice::PokeRegister(uint32_t region, uint32_t offset, uint32_t value)
{
    std::lock_guard lock(lock_);
    StoreWord(region, offset, value);
}

} // namespace hardware
