#include "InstanceLock.h"

#include "PrivateRoot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstring>

namespace devhost {

namespace {

std::string SystemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

std::string LockOwner(int lock)
{
    char owner[32] = {};
    ssize_t length = ::pread(lock, owner, sizeof(owner) - 1, 0);
    std::string pid = length > 0 ? std::string(owner, static_cast<size_t>(length)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
        pid.pop_back();
    }
    return pid;
}

// A host that was killed holds its lock until its last thread has exited, which can lag
// behind the signal; its process then shows as gone or as a zombie.
bool IsExiting(const std::string &pid)
{
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && (line[end + 2] == 'Z' || line[end + 2] == 'X');
}

bool TakeLock(int lock)
{
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    for (int attempt = 0; attempt < 250 && IsExiting(LockOwner(lock)); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const HostPaths &paths, std::string &error)
{
    UniqueFd lock = OpenPrivateFile(paths.lock, O_RDWR, error);
    if (!lock) {
        error = "cannot take the lock: " + error;
        return nullptr;
    }
    if (!TakeLock(lock.Get())) {
        std::string pid = LockOwner(lock.Get());
        if (pid.empty()) {
            pid = "unknown";
        }
        error = "another device host (process " + pid + ") is already serving the machine root " + paths.root.string() +
                "; stop it with vexlo-devhost stop, or use another root";
        return nullptr;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.Get(), 0) != 0 || ::pwrite(lock.Get(), pid.data(), pid.size(), 0) < 0) {
        error = SystemError("cannot write the lock " + paths.lock.string());
        return nullptr;
    }
    // Holding the lock, whatever sockets are there were left by a host that died.
    std::error_code ignored;
    std::filesystem::remove(paths.clientSocket, ignored);
    std::filesystem::remove(paths.adminSocket, ignored);
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(lock)));
}

std::unique_ptr<ListeningSocket> ListeningSocket::Listen(const std::filesystem::path &path, std::string &error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) {
        error = "the socket path " + path.string() + " is longer than " + std::to_string(sizeof(address.sun_path) - 1) +
                " bytes; use a shorter machine root";
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket || ::bind(socket.Get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(socket.Get(), 64) != 0) {
        error = SystemError("cannot listen on " + path.string());
        return nullptr;
    }
    return std::unique_ptr<ListeningSocket>(new ListeningSocket(std::move(socket), path));
}

ListeningSocket::~ListeningSocket()
{
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

} // namespace devhost
