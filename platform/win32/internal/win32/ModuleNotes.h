// Data a module carries beside its code, in ELF notes named "Win32" (its ordinal table, its
// resources), found in a loaded module through its program headers and in a file on disk
// through its own, without loading it.
#pragma once

#include <windef.h>

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace win32 {

enum class ModuleNote : uint32_t {
    Resources = 1, // the module's resources in the binary resource format
    Exports = 2,   // the ordinal table: records of a 16-bit ordinal and a terminated name
};

// The address of a loaded object's ELF header, its HMODULE: its load bias plus the lowest address
// it loads.
uintptr_t LoadedObjectBase(const dl_phdr_info &object);

// The note's contents in the loaded module at `module`; empty when it has none or `module` is
// no loaded module's address.
std::span<const std::byte> LoadedModuleNote(HMODULE module, ModuleNote type);

// The note's contents in the file at `path`. Nothing, with `error` set, when the file cannot be
// read (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED...), is not a module or its headers are
// damaged (ERROR_BAD_EXE_FORMAT), or holds no such note (ERROR_NOT_FOUND).
std::optional<std::vector<std::byte>> FileModuleNote(const std::filesystem::path &path, ModuleNote type, DWORD &error);

} // namespace win32
