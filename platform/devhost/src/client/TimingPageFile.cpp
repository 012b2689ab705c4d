#include <devhost/TimingPageFile.h>

#include <devhost/UniqueFd.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace devhost {

namespace {

constexpr char kPrefix[] = "vexlo-timing-";
// Where the system keeps shared-memory objects as files.
constexpr char kSharedMemoryFolder[] = "/dev/shm";

size_t MappedLength()
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (sizeof(hardware::TimingPage) + page - 1) / page * page;
}

std::string Failure(const std::string &what, const std::string &name)
{
    const int error = errno;
    return what + " " + name + ": " + std::strerror(error);
}

} // namespace

std::string TimingPageName(pid_t host, unsigned plugged)
{
    std::string name = "/";
    name.append(kPrefix).append(std::to_string(host)).append("-").append(std::to_string(plugged));
    return name;
}

TimingPageFile::TimingPageFile(std::string name, hardware::TimingPage *page, bool owner)
    : name_(std::move(name)), page_(page), owner_(owner)
{
}

TimingPageFile::~TimingPageFile()
{
    ::munmap(page_, MappedLength());
    if (owner_) {
        ::shm_unlink(name_.c_str());
    }
}

std::unique_ptr<TimingPageFile> TimingPageFile::Create(const std::string &name, std::string &error)
{
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        error = Failure("cannot create the timing page", name);
        return nullptr;
    }
    if (::ftruncate(fd.Get(), static_cast<off_t>(MappedLength())) != 0) {
        error = Failure("cannot size the timing page", name);
        ::shm_unlink(name.c_str());
        return nullptr;
    }
    void *memory = ::mmap(nullptr, MappedLength(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (memory == MAP_FAILED) {
        error = Failure("cannot map the timing page", name);
        ::shm_unlink(name.c_str());
        return nullptr;
    }
    // The clock thread writes here per bank; a page that is never swapped out costs it no fault.
    ::mlock(memory, MappedLength());
    return std::unique_ptr<TimingPageFile>(new TimingPageFile(name, new (memory) hardware::TimingPage(), true));
}

std::unique_ptr<TimingPageFile> TimingPageFile::Open(const std::string &name, std::string &error)
{
    UniqueFd fd(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd) {
        error = Failure("cannot open the timing page", name) + " (is the device host that reported it still running?)";
        return nullptr;
    }
    struct stat status{};
    if (::fstat(fd.Get(), &status) != 0 || static_cast<size_t>(status.st_size) < MappedLength()) {
        error = "the timing page " + name + " is too short to hold a page; the device host that made it is of "
                "another version";
        return nullptr;
    }
    void *memory = ::mmap(nullptr, MappedLength(), PROT_READ, MAP_SHARED, fd.Get(), 0);
    if (memory == MAP_FAILED) {
        error = Failure("cannot map the timing page", name);
        return nullptr;
    }
    auto *page = static_cast<hardware::TimingPage *>(memory);
    if (!page->Valid()) {
        ::munmap(memory, MappedLength());
        error = "the timing page " + name + " holds no page of this layout; the device host that made it is of "
                "another version";
        return nullptr;
    }
    return std::unique_ptr<TimingPageFile>(new TimingPageFile(name, page, false));
}

void RemoveStaleTimingPages()
{
    DIR *folder = ::opendir(kSharedMemoryFolder);
    if (folder == nullptr) {
        return;
    }
    const size_t prefixLength = std::strlen(kPrefix);
    while (const dirent *entry = ::readdir(folder)) {
        if (std::strncmp(entry->d_name, kPrefix, prefixLength) != 0) {
            continue;
        }
        char *end = nullptr;
        long pid = std::strtol(entry->d_name + prefixLength, &end, 10);
        if (end == entry->d_name + prefixLength || *end != '-' || pid <= 0) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::shm_unlink((std::string("/") + entry->d_name).c_str());
        }
    }
    ::closedir(folder);
}

} // namespace devhost
