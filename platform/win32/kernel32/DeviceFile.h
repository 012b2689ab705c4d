// A file object on a device interface: its own connection to the device host, as each file
// handle of the system is a file object of its own, and the host's handle on that connection.
#pragma once

#include <win32/Objects.h>

#include <devhost/Client.h>

#include <winbase.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace win32 {

class DeviceFile final : public Object {
public:
    // Opens `path` for `access` (FILE_READ_DATA | FILE_WRITE_DATA); null with the last error set.
    static std::shared_ptr<DeviceFile> Open(std::u16string_view path, uint32_t access);

    DeviceFile(devhost::Client client, uint32_t handle) : client_(std::move(client)), handle_(handle) {}
    // The host runs the cleanup and close of the handle, in this process's context.
    ~DeviceFile() override;

    struct Completion {
        LONG status;
        uint64_t information;
    };
    // One request, after any other thread's on this file: the host serves one request at a
    // time on a connection. Nothing, with the last error set, when the host did not serve it.
    std::optional<Completion> IoControl(DWORD code, void *input, DWORD inputLength, void *output, DWORD outputLength);

private:
    std::mutex lock_;
    devhost::Client client_;
    uint32_t handle_;
    bool lost_ = false; // the connection failed; every request fails at once
};

} // namespace win32
