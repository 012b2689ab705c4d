// Modules: ELF shared objects under their Windows file names, loaded with the dynamic loader.
// An HMODULE is the address of the module's ELF header, as a module's handle is its image base
// on the system. Modules loaded by LoadLibrary are counted here, one dlopen reference per count;
// the program and the libraries it was linked with are loaded for the process's life.
#include <win32/LastError.h>
#include <win32/Loader.h>
#include <win32/ModuleNotes.h>
#include <win32/Text.h>

#include <libloaderapi.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace win32 {

namespace fs = std::filesystem;

namespace {

struct LoadedObject {
    HMODULE base = nullptr;
    fs::path path;
};

fs::path ProgramPath()
{
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : program;
}

// Every object the dynamic loader has in the process, the program first.
std::vector<LoadedObject> LoadedObjects()
{
    std::vector<LoadedObject> objects;
    ::dl_iterate_phdr(
        [](dl_phdr_info *object, size_t, void *context) {
            auto *list = static_cast<std::vector<LoadedObject> *>(context);
            const char *name = object->dlpi_name;
            fs::path path =
                name == nullptr || *name == '\0' ? (list->empty() ? ProgramPath() : fs::path()) : fs::path(name);
            if (!path.empty()) {
                std::error_code error;
                fs::path absolute = fs::absolute(path, error);
                list->push_back({reinterpret_cast<HMODULE>(LoadedObjectBase(*object)), error ? path : absolute});
            }
            return 0;
        },
        &objects);
    return objects;
}

std::optional<LoadedObject> LoadedAt(HMODULE base)
{
    for (LoadedObject &object : LoadedObjects()) {
        if (object.base == base) {
            return object;
        }
    }
    return std::nullopt;
}

HMODULE ProgramModule()
{
    std::vector<LoadedObject> objects = LoadedObjects();
    return objects.empty() ? nullptr : objects.front().base;
}

// The modules LoadLibrary has loaded, with the dlopen references taken for them.
class LoadedLibraries {
public:
    static LoadedLibraries &Process()
    {
        // Never destroyed: a module may be freed while the process exits.
        static LoadedLibraries *const libraries = new LoadedLibraries;
        return *libraries;
    }

    // Counts one more reference on the module `handle` (a dlopen reference the caller took) is.
    HMODULE Add(void *handle)
    {
        link_map *map = nullptr;
        if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
            ::dlclose(handle);
            return Fail(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
        }
        Dl_info info{};
        HMODULE base = ::dladdr(reinterpret_cast<void *>(map->l_ld), &info) != 0
                           ? static_cast<HMODULE>(info.dli_fbase)
                           : reinterpret_cast<HMODULE>(map->l_addr);
        std::lock_guard<std::mutex> hold(lock_);
        Entry &entry = entries_[base];
        entry.handles.push_back(handle);
        return base;
    }

    // Another reference on a loaded module, as a second LoadLibrary of it takes.
    bool AddReference(HMODULE base)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto entry = entries_.find(base);
        if (entry == entries_.end() || entry->second.pinned) {
            return entry != entries_.end();
        }
        std::optional<LoadedObject> object = LoadedAt(base);
        void *handle = object ? ::dlopen(object->path.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
        if (handle != nullptr) {
            entry->second.handles.push_back(handle);
        }
        return handle != nullptr;
    }

    void Pin(HMODULE base)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto entry = entries_.find(base);
        if (entry != entries_.end()) {
            entry->second.pinned = true;
        }
    }

    // Drops one reference; the last one unloads the module. False for a module not loaded here.
    bool Release(HMODULE base)
    {
        void *handle = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto entry = entries_.find(base);
            if (entry == entries_.end()) {
                return false;
            }
            if (entry->second.pinned) {
                return true;
            }
            handle = entry->second.handles.back();
            entry->second.handles.pop_back();
            if (entry->second.handles.empty()) {
                entries_.erase(entry);
            }
        }
        // Outside the lock: unloading runs the module's static destructors, which may free others.
        ::dlclose(handle);
        return true;
    }

private:
    struct Entry {
        std::vector<void *> handles;
        bool pinned = false;
    };

    std::mutex lock_;
    std::map<HMODULE, Entry> entries_;
};

// A module name as the system completes it: ".dll" when the last element has no extension, and
// a trailing dot meaning "no extension" dropped. `\` separates elements as `/` does.
std::u16string CompletedName(std::u16string_view name)
{
    std::u16string completed(name);
    for (char16_t &unit : completed) {
        if (unit == u'\\') {
            unit = u'/';
        }
    }
    size_t last = completed.rfind(u'/');
    std::u16string_view file = std::u16string_view(completed).substr(last == std::u16string::npos ? 0 : last + 1);
    if (!file.empty() && file.back() == u'.') {
        completed.pop_back();
    } else if (file.find(u'.') == std::u16string_view::npos) {
        completed += u".dll";
    }
    return completed;
}

bool HasFolder(std::u16string_view completed)
{
    return completed.find(u'/') != std::u16string_view::npos;
}

// The file `name` in `folder`, its case ignored as the system's file names ignore it.
std::optional<fs::path> FindInFolder(const fs::path &folder, std::u16string_view name)
{
    std::error_code error;
    fs::path exact = folder / fs::path(Utf8(name));
    if (fs::is_regular_file(exact, error)) {
        return exact;
    }
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        if (SameNameIgnoringCase(Utf16(entry.path().filename().string()), name) && entry.is_regular_file(error)) {
            return entry.path();
        }
    }
    return std::nullopt;
}

fs::path FolderOf(HMODULE module)
{
    std::optional<LoadedObject> object = LoadedAt(module);
    return object ? object->path.parent_path() : fs::path();
}

// Where the system looks for a module named without a folder: the program's folder, the
// system's (where this library lives), the current folder, then PATH.
std::vector<fs::path> SearchFolders()
{
    Dl_info self{};
    ::dladdr(reinterpret_cast<void *>(&SearchFolders), &self);
    std::vector<fs::path> folders{FolderOf(ProgramModule()), FolderOf(static_cast<HMODULE>(self.dli_fbase))};
    std::error_code error;
    folders.push_back(fs::current_path(error));
    if (const char *path = std::getenv("PATH")) {
        std::string_view list(path);
        for (size_t start = 0; start <= list.size();) {
            size_t end = std::min(list.find(':', start), list.size());
            if (end > start) {
                folders.emplace_back(std::string(list.substr(start, end - start)));
            }
            start = end + 1;
        }
    }
    return folders;
}

thread_local std::string loaderMessage;

// The system error for what the dynamic loader reported.
DWORD LoaderError(const char *message)
{
    loaderMessage = message != nullptr ? message : "";
    if (loaderMessage.find("undefined symbol") != std::string::npos) {
        return ERROR_PROC_NOT_FOUND;
    }
    if (loaderMessage.find("cannot open shared object file") != std::string::npos) {
        return ERROR_MOD_NOT_FOUND; // a library it needs is missing
    }
    return ERROR_BAD_EXE_FORMAT;
}

HMODULE LoadModule(std::u16string_view name)
{
    std::u16string completed = CompletedName(name);
    std::optional<fs::path> file;
    if (HasFolder(completed)) {
        fs::path path(Utf8(completed));
        std::error_code error;
        fs::path folder = fs::absolute(path, error).parent_path();
        file = FindInFolder(folder, Utf16(path.filename().string()));
    } else {
        HMODULE loaded = GetModuleHandleW(reinterpret_cast<LPCWSTR>(completed.c_str()));
        if (loaded != nullptr) {
            // Loaded already under this file name: one more reference on it (none is counted for
            // the program and the libraries it was linked with, loaded for good).
            LoadedLibraries::Process().AddReference(loaded);
            return loaded;
        }
        for (const fs::path &folder : SearchFolders()) {
            if (!folder.empty() && (file = FindInFolder(folder, completed))) {
                break;
            }
        }
    }
    if (!file) {
        loaderMessage = Utf8(completed) + ": no such module";
        return Fail(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
    }
    std::error_code error;
    fs::path absolute = fs::absolute(*file, error);
    void *handle = ::dlopen((error ? *file : absolute).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return Fail(LoaderError(::dlerror()), HMODULE{nullptr});
    }
    return LoadedLibraries::Process().Add(handle);
}

// The handle dlsym searches for `module`, taken and given back around one lookup.
class SymbolScope {
public:
    explicit SymbolScope(const LoadedObject &object, bool program)
        : handle_(program ? ::dlopen(nullptr, RTLD_LAZY) : ::dlopen(object.path.c_str(), RTLD_LAZY | RTLD_NOLOAD))
    {
    }
    ~SymbolScope()
    {
        if (handle_ != nullptr) {
            ::dlclose(handle_);
        }
    }
    SymbolScope(const SymbolScope &) = delete;
    SymbolScope &operator=(const SymbolScope &) = delete;

    void *Find(const char *name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

private:
    void *handle_;
};

// The name the module's ordinal table gives `ordinal`.
std::optional<std::string> NameOfOrdinal(HMODULE module, WORD ordinal)
{
    std::span<const std::byte> table = LoadedModuleNote(module, ModuleNote::Exports);
    size_t offset = 0;
    while (offset + sizeof(WORD) < table.size()) {
        WORD number;
        std::memcpy(&number, table.data() + offset, sizeof number);
        const char *name = reinterpret_cast<const char *>(table.data() + offset + sizeof number);
        size_t length = strnlen(name, table.size() - offset - sizeof number);
        if (offset + sizeof number + length >= table.size()) {
            break; // an unterminated last name: the table is damaged
        }
        if (number == ordinal) {
            return std::string(name, length);
        }
        offset += sizeof number + length + 1;
    }
    return std::nullopt;
}

} // namespace

std::string LastLoaderMessage()
{
    return loaderMessage;
}

} // namespace win32

using win32::Fail;

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

extern "C" HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
    constexpr DWORD kSearchFlags = LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                   LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                   LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (lpLibFileName == nullptr || *lpLibFileName == u'\0' || hFile != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, HMODULE{nullptr});
    }
    if ((dwFlags & ~kSearchFlags) != 0) {
        // Mapping a file as data only has no use here yet: refused rather than loaded as code.
        return Fail(ERROR_NOT_SUPPORTED, HMODULE{nullptr});
    }
    // A module's own dependencies are found beside it (its run path), whichever search is asked.
    return win32::LoadModule(lpLibFileName);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    if (win32::LoadedLibraries::Process().Release(hLibModule)) {
        return TRUE;
    }
    // The program and the libraries it was linked with stay loaded.
    return win32::LoadedAt(hLibModule) ? TRUE : Fail(ERROR_MOD_NOT_FOUND, FALSE);
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    if (lpModuleName == nullptr) {
        return win32::ProgramModule();
    }
    std::u16string completed = win32::CompletedName(lpModuleName);
    bool byPath = win32::HasFolder(completed);
    for (const win32::LoadedObject &object : win32::LoadedObjects()) {
        std::u16string candidate = win32::Utf16(byPath ? object.path.string() : object.path.filename().string());
        if (win32::SameNameIgnoringCase(candidate, completed)) {
            return object.base;
        }
    }
    return Fail(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
}

extern "C" BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE *phModule)
{
    constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (phModule == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *phModule = nullptr;
    if ((dwFlags & ~kKnown) != 0 ||
        (dwFlags & (GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) ==
            (GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    HMODULE module = nullptr;
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<const void *>(lpModuleName), &info) == 0 || info.dli_fbase == nullptr) {
            return Fail(ERROR_MOD_NOT_FOUND, FALSE);
        }
        module = static_cast<HMODULE>(info.dli_fbase);
    } else if ((module = GetModuleHandleW(lpModuleName)) == nullptr) {
        return FALSE;
    }
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0) {
        win32::LoadedLibraries::Process().Pin(module);
    } else if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
        win32::LoadedLibraries::Process().AddReference(module);
    }
    *phModule = module;
    return TRUE;
}

// The full path, truncated to the buffer with a terminator and ERROR_INSUFFICIENT_BUFFER when it
// does not fit (the result is then nSize), as the system has done since Windows Vista.
extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::optional<win32::LoadedObject> object = win32::LoadedAt(hModule == nullptr ? win32::ProgramModule() : hModule);
    if (!object) {
        return Fail(ERROR_MOD_NOT_FOUND, DWORD{0});
    }
    if (lpFilename == nullptr && nSize != 0) {
        return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    }
    std::u16string path = win32::Utf16(object->path.string());
    if (nSize == 0) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
    }
    if (path.size() >= nSize) {
        std::copy_n(path.begin(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = u'\0';
        return Fail(ERROR_INSUFFICIENT_BUFFER, nSize);
    }
    std::copy(path.begin(), path.end(), lpFilename);
    lpFilename[path.size()] = u'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    HMODULE module = hModule == nullptr ? win32::ProgramModule() : hModule;
    std::optional<win32::LoadedObject> object = win32::LoadedAt(module);
    if (!object) {
        return Fail(ERROR_MOD_NOT_FOUND, FARPROC{nullptr});
    }
    if (lpProcName == nullptr) {
        return Fail(ERROR_PROC_NOT_FOUND, FARPROC{nullptr});
    }
    std::string name;
    auto value = reinterpret_cast<uintptr_t>(lpProcName);
    if ((value >> 16) == 0) {
        std::optional<std::string> named = win32::NameOfOrdinal(module, static_cast<WORD>(value));
        if (!named) {
            return Fail(ERROR_PROC_NOT_FOUND, FARPROC{nullptr});
        }
        name = *named;
    } else {
        name = lpProcName;
    }
    win32::SymbolScope scope(*object, module == win32::ProgramModule());
    void *address = scope.Find(name.c_str());
    // Only the module's own exports, not those of the libraries it needs.
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fbase != module) {
        return Fail(ERROR_PROC_NOT_FOUND, FARPROC{nullptr});
    }
    return reinterpret_cast<FARPROC>(address);
}
