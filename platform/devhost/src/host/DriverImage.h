// A driver binary loaded into the host by file name, as the system loads a driver: its imports
// resolve against the kernel this program exports; its one export is DriverEntry.
#pragma once

#include <ntddk.h>

#include <filesystem>
#include <memory>
#include <string>

namespace devhost {

class DriverImage {
public:
    // Loads the binary; nothing and `error` when it cannot be loaded or has no entry point.
    static std::unique_ptr<DriverImage> Load(const std::filesystem::path &path, std::string &error);
    // Unloads the binary; the driver it holds must have been unloaded first.
    ~DriverImage();
    DriverImage(const DriverImage &) = delete;
    DriverImage &operator=(const DriverImage &) = delete;

    PDRIVER_INITIALIZE Entry() const { return entry_; }
    const std::filesystem::path &Path() const { return path_; }

private:
    DriverImage(void *module, PDRIVER_INITIALIZE entry, std::filesystem::path path)
        : module_(module), entry_(entry), path_(std::move(path))
    {
    }

    void *module_;
    PDRIVER_INITIALIZE entry_;
    std::filesystem::path path_;
};

// The driver binary beside this program, where the build and an installation put it.
std::filesystem::path DefaultDriverPath();

} // namespace devhost
