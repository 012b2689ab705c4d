// Loads the driver, plugs in the default simulated interface, starts it and prints what the
// driver reports through its control requests, as a client would see it.
#include <Driver.h>
#include <VexloPublic.h>
#include <VexloRegisters.h>
#include <hardware/SimulatedDevice.h>
#include <kernel/DeviceNode.h>
#include <kernel/FileHandle.h>
#include <kernel/LoadedDriver.h>
#include <kernel/Registry.h>
#include <registry/store.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char *RateName(ULONG rateCode)
{
    switch (rateCode) {
    case RateCode44100: return "44.1 kHz";
    case RateCode48000: return "48 kHz";
    case RateCode88200: return "88.2 kHz";
    case RateCode96000: return "96 kHz";
    case RateCode176400: return "176.4 kHz";
    case RateCode192000: return "192 kHz";
    case RateCode352800: return "352.8 kHz";
    case RateCode384000: return "384 kHz";
    case RateCodeDsd64: return "DSD64";
    case RateCodeDsd128: return "DSD128";
    default: return "unknown rate";
    }
}

std::string Text(const CHAR (&field)[VEXLO_IDENTITY_TEXT_LENGTH])
{
    return std::string(field, strnlen(field, sizeof(field)));
}

// Machine state lives under one root, moved by VEXLO_MACHINE_ROOT.
std::filesystem::path MachineRoot()
{
    if (const char *root = std::getenv("VEXLO_MACHINE_ROOT")) {
        return root;
    }
    if (const char *data = std::getenv("XDG_DATA_HOME")) {
        return std::filesystem::path(data) / "vexlo" / "machine";
    }
    const char *home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/tmp") / ".local" / "share" / "vexlo" / "machine";
}

std::string Narrow(const std::u16string &text)
{
    std::string narrow;
    for (char16_t unit : text) {
        narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return narrow;
}

bool Step(const char *what, NTSTATUS status)
{
    std::printf("  %-34s %s", what, NT_SUCCESS(status) ? "ok\n" : "FAILED");
    if (!NT_SUCCESS(status)) {
        std::printf(" (status 0x%08X)\n", static_cast<unsigned>(status));
    }
    return NT_SUCCESS(status);
}

class Client {
public:
    Client(kernel::FileHandle &file, kernel::Caller &caller) : file_(file), caller_(caller) {}

    bool Request(const char *what, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength)
    {
        kernel::IoResult result = file_.DeviceIoControl(caller_, code, input, inputLength, output, outputLength);
        if (!NT_SUCCESS(result.status)) {
            std::printf("  %s failed with status 0x%08X\n", what, static_cast<unsigned>(result.status));
            return false;
        }
        return true;
    }

    bool ReadRegister(ULONG region, ULONG offset, ULONG &value)
    {
        REGISTER_READ_RECORD input{region, offset};
        return Request("IOCTL_READ_REGISTER", IOCTL_READ_REGISTER, &input, sizeof(input), &value, sizeof(value));
    }

private:
    kernel::FileHandle &file_;
    kernel::Caller &caller_;
};

int Report(Client &client)
{
    VERSION_RECORD version{};
    if (!client.Request("IOCTL_GET_DRIVER_VERSION", IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version))) {
        return 1;
    }
    std::printf("\nDriver version            %u.%u.%u\n", version.major, version.minor, version.patch);

    DEVICE_INFO_RECORD info{};
    if (!client.Request("IOCTL_GET_DEVICE_INFO", IOCTL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof(info))) {
        return 1;
    }
    std::printf("\nDevice information\n");
    std::printf("  Name                    %s\n", Text(info.name).c_str());
    std::printf("  Type                    %s\n", Text(info.type).c_str());
    std::printf("  Model                   %s\n", Text(info.model).c_str());
    std::printf("  Serial number           %s\n", Text(info.serialNumber).c_str());
    std::printf("  Id                      %u\n", info.id);
    std::printf("  Device version          %u\n", info.deviceVersion);

    CHANNEL_TABLE_RECORD table{};
    if (!client.Request("IOCTL_GET_CHANNEL_TABLE", IOCTL_GET_CHANNEL_TABLE, nullptr, 0, &table, sizeof(table))) {
        return 1;
    }
    SETTINGS_RECORD settings{};
    if (!client.Request("IOCTL_GET_SETTINGS", IOCTL_GET_SETTINGS, nullptr, 0, &settings, sizeof(settings))) {
        return 1;
    }
    std::printf("\nSettings                  %s, %u frames per half-buffer, %u channels, %s samples\n",
                RateName(settings.rateCode), 2u << settings.bufferSizeCode, 2u << settings.channelCountCode,
                settings.sampleFormat ? "float" : "integer");

    std::printf("\nChannel table (%u rates)\n", table.count);
    for (ULONG i = 0; i < table.count && i < VEXLO_MAX_RATE_ENTRIES; ++i) {
        std::printf("  %-10s              %u channels per direction\n", RateName(table.entries[i].rateCode),
                    table.entries[i].maxChannels);
    }

    ULONG interfaceVersion = 0;
    ULONG load = 0;
    ULONG inputLatency = 0;
    ULONG outputLatency = 0;
    if (!client.ReadRegister(KRM_REGION_CONFIG, KRM_INTERFACE_VERSION, interfaceVersion) ||
        !client.ReadRegister(KRM_REGION_CONFIG, KRM_PCIE_LOAD, load) ||
        !client.ReadRegister(KRM_REGION_CONFIG, KRM_INPUT_LATENCY, inputLatency) ||
        !client.ReadRegister(KRM_REGION_CONFIG, KRM_OUTPUT_LATENCY, outputLatency)) {
        return 1;
    }
    std::printf("\nRegisters\n");
    std::printf("  Register interface      version %u\n", interfaceVersion);
    std::printf("  PCIe load               %u us per 16 frames\n", load & KRM_PCIE_LOAD_MASK);
    std::printf("  Extra latency           input %u, output %u samples\n", inputLatency, outputLatency);
    return 0;
}

} // namespace

int main()
{
    std::printf("Bringing up the simulated interface under the driver\n");
    std::filesystem::path root = MachineRoot();
    std::unique_ptr<vexlo::registry::Store> registry;
    try {
        registry = std::make_unique<vexlo::registry::Store>(root);
    } catch (const std::exception &error) {
        std::printf("The machine registry under %s cannot be opened: %s\n"
                    "Set VEXLO_MACHINE_ROOT to a folder you can write.\n",
                    root.c_str(), error.what());
        return 1;
    }
    kernel::SetRegistryStore(registry.get());
    std::printf("  machine root                       %s\n", root.c_str());

    std::unique_ptr<kernel::LoadedDriver> driver;
    if (!Step("loading VexloThunderboltDriver", kernel::LoadedDriver::Load(DriverEntry, u"VexloThunderboltDriver", driver))) {
        return 1;
    }
    hardware::SimulatedDevice device;
    kernel::DeviceNode node(*driver, device);
    if (!Step("adding the device", node.Add()) || !Step("preparing hardware and powering up", node.Start())) {
        std::printf("The driver refused the device; run with VEXLO_KERNEL_TRACE=5 to see its trace.\n");
        return 1;
    }

    if (auto name = node.FriendlyName()) {
        std::printf("  friendly name                      %s\n", Narrow(*name).c_str());
    }

    kernel::LocalProcessCaller caller;
    std::unique_ptr<kernel::FileHandle> file;
    if (!Step("opening a handle", kernel::FileHandle::Open(node, caller, kernel::kFileReadData | kernel::kFileWriteData, file))) {
        return 1;
    }
    Client client(*file, caller);
    int result = Report(client);

    file->Close(caller);
    node.Remove();
    driver.reset();
    kernel::SetRegistryStore(nullptr);
    std::printf("\nDevice removed and driver unloaded.\n");
    return result;
}
