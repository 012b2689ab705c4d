// The host's claim on a machine root whose private folder is in place (ClaimPrivateRoot): a lock
// held for the host's whole life and naming its process id, and the sockets a host killed
// before left.
#pragma once

#include <devhost/MachineRoot.h>
#include <devhost/UniqueFd.h>

#include <memory>
#include <string>

namespace devhost {

class InstanceLock {
public:
    // Claims the root; nothing and `error` when another host holds it or the lock is no file of ours.
    static std::unique_ptr<InstanceLock> Acquire(const HostPaths &paths, std::string &error);

private:
    explicit InstanceLock(UniqueFd lock) : lock_(std::move(lock)) {}

    UniqueFd lock_; // flock'ed; the system drops it when the process dies, however it dies
};

// A listening SOCK_SEQPACKET socket at `path` (removed again when the owner goes).
class ListeningSocket {
public:
    static std::unique_ptr<ListeningSocket> Listen(const std::filesystem::path &path, std::string &error);
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket &) = delete;
    ListeningSocket &operator=(const ListeningSocket &) = delete;

    int Fd() const { return socket_.Get(); }

private:
    ListeningSocket(UniqueFd socket, std::filesystem::path path) : socket_(std::move(socket)), path_(std::move(path)) {}

    UniqueFd socket_;
    std::filesystem::path path_;
};

} // namespace devhost
