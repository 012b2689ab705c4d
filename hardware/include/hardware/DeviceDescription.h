// What a simulated interface is: its identity text, register-interface version, latencies,
// load and the layout of its memory regions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hardware {

struct DeviceDescription {
    // Lines of "KEY:value", each ended by a carriage return, as the device publishes them.
    std::string informationText;
    uint32_t interfaceVersion = 2;
    uint32_t inputLatency = 0; // extra latencies in samples
    uint32_t outputLatency = 0;
    uint32_t pcieLoad = 0; // load register at reset: bits 0-15 microseconds per 16 frames
    // What the configuration block holds after power comes on: 48 kHz, 1024 frames per
    // half-buffer, 64 channels, float samples, stopped.
    uint32_t resetRateCode = 1;
    uint32_t resetBufferSizeCode = 9;
    uint32_t resetChannelCountCode = 5;
    uint32_t resetSampleFormat = 1;
    // A manual clock never runs by itself: tests end each half-buffer with EmitBank.
    bool manualClock = false;
    // Byte lengths of regions 0, 1 and 2; a test may describe other layouts.
    std::vector<uint32_t> regionLengths = {0x4000, 0x2000, 0x1000};
    // The address bits a base-address entry holds: the start of a 256 KB window by default. The
    // bits below go into the channel descriptors, so the mask holds at least bits 18-31.
    uint32_t addressMask = 0xFFFC0000;
};

// One interface with 256 channels at the base rates, fewer at the higher ones.
DeviceDescription DefaultDeviceDescription(const std::string &serialNumber = "VX000001");

// Builds an information text from key/value pairs in order.
std::string InformationText(const std::vector<std::pair<std::string, std::string>> &lines);

} // namespace hardware
