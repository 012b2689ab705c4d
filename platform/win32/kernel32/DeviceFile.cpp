#include "DeviceFile.h"

#include "HostConnection.h"
#include <win32/LastError.h>

#include <win32/StatusToError.h>

namespace win32 {

std::shared_ptr<DeviceFile> DeviceFile::Open(std::u16string_view path, uint32_t access)
{
    std::string unreachable;
    std::optional<devhost::Client> client = ConnectToHost(unreachable);
    if (!client) {
        // A machine whose host is not running has no devices.
        return Fail(ERROR_FILE_NOT_FOUND, std::shared_ptr<DeviceFile>());
    }
    std::optional<devhost::Client::Created> created = client->CreateHandle(path, access);
    if (!created) {
        return Fail(ErrorOfUnservedCall(*client), std::shared_ptr<DeviceFile>());
    }
    if (created->status < 0) {
        return Fail(ErrorFromStatus(created->status), std::shared_ptr<DeviceFile>());
    }
    return std::make_shared<DeviceFile>(std::move(*client), created->handle);
}

DeviceFile::~DeviceFile()
{
    if (!lost_) {
        (void)client_.CloseHandle(handle_);
    }
}

std::optional<DeviceFile::Completion> DeviceFile::IoControl(DWORD code, void *input, DWORD inputLength, void *output,
                                                            DWORD outputLength)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (lost_) {
        return Fail(ERROR_DEVICE_NOT_CONNECTED, std::optional<Completion>());
    }
    std::optional<devhost::Client::IoResult> result =
        client_.DeviceIoControl(handle_, code, input, inputLength, output, outputLength);
    if (!result) {
        lost_ = !client_.LastErrorReason().has_value();
        return Fail(ErrorOfUnservedCall(client_), std::optional<Completion>());
    }
    return Completion{result->status, result->information};
}

} // namespace win32
