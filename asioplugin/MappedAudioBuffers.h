// The driver's mapping of the 2 x 256 channel buffers into this process: the addresses, owned
// with the mapping, which is released when the record goes.
#pragma once

#include <AudioFormat.h>

#include <windows.h>

#include <memory>

// The buffer sizes offered: each channel's block holds 4096 samples, two halves of at most 2048.
inline constexpr LONG kMinBufferSize = 32;
inline constexpr LONG kMaxBufferSize = 2048;

class MappedAudioBuffers {
public:
    // The buffers of the device behind `device`, mapped; nothing when the driver gives no
    // addresses.
    static std::unique_ptr<MappedAudioBuffers> map(HANDLE device);
    // Asks the driver to unmap them; its answer is not looked at.
    ~MappedAudioBuffers();
    MappedAudioBuffers(const MappedAudioBuffers &) = delete;
    MappedAudioBuffers &operator=(const MappedAudioBuffers &) = delete;

    const DeviceConfiguration::SAudioBuffers &addresses() const { return addresses_; }

private:
    MappedAudioBuffers(HANDLE device, DeviceConfiguration::SAudioBuffers addresses)
        : device_(device), addresses_(std::move(addresses))
    {
    }

    HANDLE device_;
    DeviceConfiguration::SAudioBuffers addresses_;
};
