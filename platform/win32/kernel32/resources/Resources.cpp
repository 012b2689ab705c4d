// Resources of loaded modules: the .res section the build stores in a module's resource note,
// read in place. An HRSRC is the address of the resource's entry in the section and the data a
// caller gets lies in the module, so both stay valid while the module is loaded. The section is
// parsed (and so checked) on every call: a module holds a few dozen entries at most.
#include <win32/LastError.h>
#include <win32/ModuleNotes.h>
#include <win32/ResourceSection.h>

#include <libloaderapi.h>

#include <variant>

namespace win32 {

namespace {

// The parsed section of `module` (the program for null); nothing, with the last error set, when
// it has none or it is damaged.
std::optional<ResourceSection> SectionOf(HMODULE module)
{
    if (module == nullptr) {
        module = GetModuleHandleW(nullptr);
    }
    std::span<const std::byte> note = LoadedModuleNote(module, ModuleNote::Resources);
    if (note.empty()) {
        return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, std::optional<ResourceSection>());
    }
    std::optional<ResourceSection> section = ResourceSection::Parse(note);
    if (!section) {
        return Fail(ERROR_INVALID_DATA, std::optional<ResourceSection>());
    }
    return section;
}

// The entry `resource` stands for in `module`; null, with the last error set, when it is none
// of the module's.
std::optional<ResourceEntry> EntryOf(HMODULE module, HRSRC resource)
{
    std::optional<ResourceSection> section = SectionOf(module);
    if (!section) {
        return std::nullopt;
    }
    const ResourceEntry *entry = section->EntryAt(resource);
    if (entry == nullptr) {
        return Fail(ERROR_INVALID_HANDLE, std::optional<ResourceEntry>());
    }
    return *entry;
}

} // namespace

} // namespace win32

extern "C" HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    return FindResourceExW(hModule, lpType, lpName, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
}

extern "C" HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage)
{
    if (lpType == nullptr || lpName == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, HRSRC{nullptr});
    }
    std::optional<win32::ResourceKey> type = win32::ResourceKeyFromArgument(lpType);
    std::optional<win32::ResourceKey> name = win32::ResourceKeyFromArgument(lpName);
    std::optional<win32::ResourceSection> section = win32::SectionOf(hModule);
    if (!section) {
        return nullptr;
    }
    if (!type) {
        return win32::Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, HRSRC{nullptr});
    }
    if (!name) {
        return win32::Fail(ERROR_RESOURCE_NAME_NOT_FOUND, HRSRC{nullptr});
    }
    auto found = section->Find(*type, *name, wLanguage);
    if (const DWORD *error = std::get_if<DWORD>(&found)) {
        return win32::Fail(*error, HRSRC{nullptr});
    }
    // The caller holds the address of the entry, inside the loaded module, not the copy parsed here.
    return reinterpret_cast<HRSRC>(const_cast<std::byte *>(std::get<const win32::ResourceEntry *>(found)->header));
}

extern "C" HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo)
{
    std::optional<win32::ResourceEntry> entry = win32::EntryOf(hModule, hResInfo);
    if (!entry) {
        return nullptr;
    }
    return const_cast<std::byte *>(entry->data.data());
}

extern "C" LPVOID WINAPI LockResource(HGLOBAL hResData)
{
    return hResData;
}

extern "C" DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo)
{
    std::optional<win32::ResourceEntry> entry = win32::EntryOf(hModule, hResInfo);
    return entry ? static_cast<DWORD>(entry->data.size()) : 0;
}

// Resources are part of their module; there has been nothing to free since 32-bit Windows.
extern "C" BOOL WINAPI FreeResource(HGLOBAL)
{
    return FALSE;
}
