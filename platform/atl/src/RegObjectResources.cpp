// Registrar scripts kept as resources of a module file.
#include <win32/Text.h>

#include <wil/resource.h>

#include <statreg.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace ATL {

namespace {

// The module a script is read from, loaded for the read.
using LoadedFile = wil::UniqueHandle<HMODULE, FreeLibrary>;

std::u16string IdText(LPCOLESTR id)
{
    const auto number = reinterpret_cast<ULONG_PTR>(id);
    return (number >> 16) == 0 ? win32::Utf16(std::to_string(number)) : std::u16string(id);
}

// The script's text up to its first NUL: UTF-8 after a byte-order mark, else in the thread's
// ANSI code page, as scripts saved by Windows editors are.
std::u16string ScriptText(const void *data, DWORD size)
{
    std::string_view bytes(static_cast<const char *>(data), size);
    bytes = bytes.substr(0, bytes.find('\0'));
    UINT codePage = CP_THREAD_ACP;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        codePage = CP_UTF8;
    }
    if (bytes.empty()) {
        return {};
    }
    const int length = static_cast<int>(bytes.size());
    std::u16string text(static_cast<size_t>(MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0)), u'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), length, text.data(), static_cast<int>(text.size()));
    return text;
}

std::u16string ErrorNumber(DWORD error)
{
    return win32::Utf16(std::to_string(error));
}

} // namespace

HRESULT CRegObject::ResourceRegister(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType)
{
    return RunResource(szFileName, reinterpret_cast<LPCOLESTR>(static_cast<ULONG_PTR>(nID)), szType, true);
}

HRESULT CRegObject::ResourceUnregister(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType)
{
    return RunResource(szFileName, reinterpret_cast<LPCOLESTR>(static_cast<ULONG_PTR>(nID)), szType, false);
}

HRESULT CRegObject::ResourceRegisterSz(LPCOLESTR szFileName, LPCOLESTR szID, LPCOLESTR szType)
{
    return RunResource(szFileName, szID, szType, true);
}

HRESULT CRegObject::ResourceUnregisterSz(LPCOLESTR szFileName, LPCOLESTR szID, LPCOLESTR szType)
{
    return RunResource(szFileName, szID, szType, false);
}

HRESULT CRegObject::RunResource(LPCOLESTR fileName, LPCOLESTR id, LPCOLESTR type, bool registering)
{
    errorText_.clear();
    if (fileName == nullptr || id == nullptr || type == nullptr) {
        errorText_ = u"registrar: a module file, a resource id and a resource type are needed";
        return E_INVALIDARG;
    }
    LoadedFile file(LoadLibraryExW(fileName, nullptr, 0));
    if (file.get() == nullptr) {
        const DWORD error = GetLastError();
        errorText_ =
            u"registrar: " + std::u16string(fileName) + u" cannot be loaded (error " + ErrorNumber(error) + u")";
        return HRESULT_FROM_WIN32(error);
    }
    HRSRC resource = FindResourceW(file.get(), id, type);
    const void *data = resource != nullptr ? LockResource(LoadResource(file.get(), resource)) : nullptr;
    if (data == nullptr) {
        const DWORD error = GetLastError();
        errorText_ = u"registrar: " + std::u16string(fileName) + u" has no " + IdText(type) + u" resource " +
                     IdText(id) + u" (error " + ErrorNumber(error) + u")";
        return HRESULT_FROM_WIN32(error);
    }
    const std::u16string script = ScriptText(data, SizeofResource(file.get(), resource));
    return Run(script.c_str(), registering);
}

} // namespace ATL
