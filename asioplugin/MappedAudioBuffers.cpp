#include "MappedAudioBuffers.h"

#include <DriverClient.h>

#include <optional>

std::unique_ptr<MappedAudioBuffers> MappedAudioBuffers::map(HANDLE device)
{
    // The record exists before the requests, so that a mapping the driver made for the record
    // buffers before it failed the playback ones is released with it.
    std::unique_ptr<MappedAudioBuffers> record(new MappedAudioBuffers(device, {}));
    std::optional<DeviceConfiguration::SAudioBuffers> addresses = GetAudioBuffers(device);
    if (!addresses) {
        return nullptr;
    }
    record->addresses_ = std::move(*addresses);
    return record;
}

MappedAudioBuffers::~MappedAudioBuffers()
{
    ReleaseAudioBuffers(device_);
}
