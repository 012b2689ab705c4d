// The version resource of a file on disk, read without loading the file: its resource note
// through the file's own headers, then the VS_VERSION_INFO resource in it, chosen as
// FindResourceW chooses.
#include <win32/LastError.h>
#include <win32/ModuleNotes.h>
#include <win32/ResourceSection.h>
#include <win32/Text.h>
#include <win32/VersionInfo.h>

#include <winver.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

namespace win32 {

namespace {

// The file's version resource; nothing, with the last error set, when it has none or it cannot
// be read: ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT for a file that is no module,
// ERROR_RESOURCE_DATA_NOT_FOUND for a module without resources, ERROR_RESOURCE_TYPE_NOT_FOUND
// for one without a version resource, ERROR_INVALID_DATA for damaged resources.
std::optional<std::vector<std::byte>> VersionResource(LPCWSTR fileName)
{
    if (fileName == nullptr || *fileName == u'\0') {
        return Fail(ERROR_INVALID_PARAMETER, std::optional<std::vector<std::byte>>());
    }
    std::u16string name(fileName);
    std::replace(name.begin(), name.end(), u'\\', u'/');
    DWORD error = ERROR_SUCCESS;
    std::optional<std::vector<std::byte>> note =
        FileModuleNote(std::filesystem::path(Utf8(name)), ModuleNote::Resources, error);
    if (!note) {
        return Fail(error == ERROR_NOT_FOUND ? ERROR_RESOURCE_DATA_NOT_FOUND : error,
                    std::optional<std::vector<std::byte>>());
    }
    std::optional<ResourceSection> section = ResourceSection::Parse(*note);
    if (!section) {
        return Fail(ERROR_INVALID_DATA, std::optional<std::vector<std::byte>>());
    }
    auto found = section->Find(WORD{VS_FILE_INFO}, WORD{VS_VERSION_INFO}, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    if (const DWORD *missing = std::get_if<DWORD>(&found)) {
        return Fail(*missing, std::optional<std::vector<std::byte>>());
    }
    std::span<const std::byte> data = std::get<const ResourceEntry *>(found)->data;
    if (VersionInfoLength(data) == 0) {
        return Fail(ERROR_INVALID_DATA, std::optional<std::vector<std::byte>>());
    }
    return std::vector<std::byte>(data.begin(), data.end());
}

} // namespace

} // namespace win32

extern "C" DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle)
{
    if (lpdwHandle != nullptr) {
        *lpdwHandle = 0;
    }
    std::optional<std::vector<std::byte>> resource = win32::VersionResource(lptstrFilename);
    if (!resource) {
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(resource->size());
}

extern "C" BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData)
{
    // Less than a block's header leaves nothing a query could read.
    constexpr DWORD kSmallest = 3 * sizeof(WORD);
    if (lpData == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::optional<std::vector<std::byte>> resource = win32::VersionResource(lptstrFilename);
    if (!resource) {
        return FALSE;
    }
    if (dwLen < kSmallest) {
        return win32::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    const size_t copied = std::min<size_t>(dwLen, resource->size());
    std::memcpy(lpData, resource->data(), copied);
    // A cut copy says so in its root length, the only bound VerQueryValueW has.
    WORD rootLength;
    std::memcpy(&rootLength, lpData, sizeof(rootLength));
    if (rootLength > copied) {
        rootLength = static_cast<WORD>(copied);
        std::memcpy(lpData, &rootLength, sizeof(rootLength));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen)
{
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    WORD rootLength;
    std::memcpy(&rootLength, pBlock, sizeof(rootLength));
    std::span<const std::byte> info(static_cast<const std::byte *>(pBlock), rootLength);
    auto found = win32::QueryVersionValue(info, lpSubBlock);
    if (const DWORD *error = std::get_if<DWORD>(&found)) {
        return win32::Fail(*error, FALSE);
    }
    const win32::VersionValue &value = std::get<win32::VersionValue>(found);
    *lplpBuffer = const_cast<std::byte *>(value.bytes.data());
    if (puLen != nullptr) {
        *puLen = value.length;
    }
    return TRUE;
}
