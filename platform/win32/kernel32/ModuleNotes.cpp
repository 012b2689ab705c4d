#include <win32/ModuleNotes.h>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <win32/LastError.h>

namespace win32 {

namespace {

constexpr std::string_view kNoteName{"Win32", 6}; // with its terminator, as the note stores it

size_t AlignUp(size_t value, size_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// The descriptor of the first note of `type` named "Win32" in a segment's notes; notes are
// padded to `alignment` (4, or 8 for segments of 8-aligned notes). Bounds are checked at every
// step, so a damaged segment yields nothing rather than a read past it.
std::optional<std::span<const std::byte>> FindNote(std::span<const std::byte> notes, size_t alignment, ModuleNote type)
{
    alignment = alignment == 8 ? 8 : 4;
    size_t offset = 0;
    while (notes.size() - offset >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes.data() + offset, sizeof header);
        size_t nameAt = offset + sizeof header;
        size_t nameEnd = nameAt + header.n_namesz;
        if (nameEnd < nameAt || nameEnd > notes.size()) {
            return std::nullopt;
        }
        size_t descAt = AlignUp(nameEnd, alignment);
        size_t descEnd = descAt + header.n_descsz;
        if (descAt > notes.size() || descEnd < descAt || descEnd > notes.size()) {
            return std::nullopt;
        }
        std::string_view name(reinterpret_cast<const char *>(notes.data() + nameAt), header.n_namesz);
        if (name == kNoteName && header.n_type == static_cast<uint32_t>(type)) {
            return notes.subspan(descAt, header.n_descsz);
        }
        offset = AlignUp(descEnd, alignment);
        if (offset > notes.size()) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

struct LoadedSearch {
    uintptr_t base;
    ModuleNote type;
    std::span<const std::byte> found;
};

int SearchLoaded(dl_phdr_info *object, size_t, void *context)
{
    auto *search = static_cast<LoadedSearch *>(context);
    if (LoadedObjectBase(*object) != search->base) {
        return 0;
    }
    for (size_t i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = object->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        std::span<const std::byte> notes(reinterpret_cast<const std::byte *>(object->dlpi_addr + segment.p_vaddr),
                                         segment.p_memsz);
        if (auto note = FindNote(notes, segment.p_align, search->type)) {
            search->found = *note;
            break;
        }
    }
    return 1;
}

// Reads `size` bytes at `offset`, all of them or nothing.
bool ReadAt(int fd, uint64_t offset, void *into, size_t size)
{
    auto *bytes = static_cast<char *>(into);
    while (size > 0) {
        ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

} // namespace

uintptr_t LoadedObjectBase(const dl_phdr_info &object)
{
    for (size_t i = 0; i < object.dlpi_phnum; ++i) {
        if (object.dlpi_phdr[i].p_type == PT_LOAD) {
            return object.dlpi_addr + object.dlpi_phdr[i].p_vaddr - object.dlpi_phdr[i].p_offset;
        }
    }
    return object.dlpi_addr;
}

std::span<const std::byte> LoadedModuleNote(HMODULE module, ModuleNote type)
{
    LoadedSearch search{reinterpret_cast<uintptr_t>(module), type, {}};
    ::dl_iterate_phdr(SearchLoaded, &search);
    return search.found;
}

std::optional<std::vector<std::byte>> FileModuleNote(const std::filesystem::path &path, ModuleNote type, DWORD &error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat status;
    Elf64_Ehdr header;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    const auto fileSize = static_cast<uint64_t>(status.st_size);
    error = ERROR_BAD_EXE_FORMAT;
    if (!ReadAt(fd, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phoff > fileSize || header.e_phnum * uint64_t{sizeof(Elf64_Phdr)} > fileSize - header.e_phoff) {
        return std::nullopt;
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!ReadAt(fd, header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
        return std::nullopt;
    }
    for (const Elf64_Phdr &segment : segments) {
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset) {
            return std::nullopt;
        }
        std::vector<std::byte> notes(segment.p_filesz);
        if (!ReadAt(fd, segment.p_offset, notes.data(), notes.size())) {
            return std::nullopt;
        }
        if (auto note = FindNote(notes, segment.p_align, type)) {
            error = ERROR_SUCCESS;
            return std::vector<std::byte>(note->begin(), note->end());
        }
    }
    error = ERROR_NOT_FOUND;
    return std::nullopt;
}

} // namespace win32
