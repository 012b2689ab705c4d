#include <devhost/TimingPageFile.h>

#include <devhost/AdminClient.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace devhost {

namespace {

size_t MappedLength()
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (sizeof(hardware::TimingPage) + page - 1) / page * page;
}

std::string Failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

TimingPageFile::~TimingPageFile()
{
    ::munmap(page_, MappedLength());
}

std::unique_ptr<TimingPageFile> TimingPageFile::Create(std::string &error)
{
    UniqueFd memory(::memfd_create("vexlo-timing-page", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory) {
        error = Failure("cannot create the timing page");
        return nullptr;
    }
    if (::ftruncate(memory.Get(), static_cast<off_t>(MappedLength())) != 0) {
        error = Failure("cannot size the timing page");
        return nullptr;
    }
    void *mapped = ::mmap(nullptr, MappedLength(), PROT_READ | PROT_WRITE, MAP_SHARED, memory.Get(), 0);
    if (mapped == MAP_FAILED) {
        error = Failure("cannot map the timing page");
        return nullptr;
    }
    // The host's own mapping stays writable; every later one is read-only, and the size is fixed.
    if (::fcntl(memory.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        error = Failure("cannot seal the timing page");
        ::munmap(mapped, MappedLength());
        return nullptr;
    }
    // The clock thread writes here per bank; a page that is never swapped out costs it no fault.
    ::mlock(mapped, MappedLength());
    return std::unique_ptr<TimingPageFile>(new TimingPageFile(new (mapped) hardware::TimingPage(), std::move(memory)));
}

std::unique_ptr<TimingPageFile> TimingPageFile::Map(int descriptor, std::string &error)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || static_cast<size_t>(status.st_size) < MappedLength()) {
        error = "the timing page is too short to hold a page; the device host that made it is of another version";
        return nullptr;
    }
    void *mapped = ::mmap(nullptr, MappedLength(), PROT_READ, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        error = Failure("cannot map the timing page");
        return nullptr;
    }
    auto *page = static_cast<hardware::TimingPage *>(mapped);
    if (!page->Valid()) {
        ::munmap(mapped, MappedLength());
        error = "the timing page holds no page of this layout; the device host that made it is of another version";
        return nullptr;
    }
    return std::unique_ptr<TimingPageFile>(new TimingPageFile(page, UniqueFd()));
}

std::unique_ptr<TimingPageFile> TimingPageFile::Open(const HostPaths &paths, unsigned slot, std::string &error)
{
    std::optional<AdminReply> reply =
        AdminExchange(paths, nlohmann::json{{"command", "timing-page"}, {"device", slot}}.dump(), error);
    if (!reply) {
        return nullptr;
    }
    nlohmann::json parsed = nlohmann::json::parse(reply->text, nullptr, false);
    if (parsed.is_discarded() || !parsed.value("ok", false)) {
        error = parsed.is_discarded() ? "the device host sent a reply that is no JSON"
                                      : parsed.value("error", std::string("the device host has no timing page for it"));
        return nullptr;
    }
    if (!reply->descriptor) {
        error = "the device host sent no timing page with its reply";
        return nullptr;
    }
    return Map(reply->descriptor.Get(), error);
}

UniqueFd TimingPageFile::Share() const
{
    return memory_ ? UniqueFd(::fcntl(memory_.Get(), F_DUPFD_CLOEXEC, 0)) : UniqueFd();
}

} // namespace devhost
