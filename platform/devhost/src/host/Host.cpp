#include "Host.h"

#include "InterfacePath.h"
#include "MachineDescription.h"
#include "PrivateRoot.h"

#include <devhost/Users.h>
#include <kernel/Registry.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devhost {

std::unique_ptr<Host> Host::Start(const HostOptions &options, std::string &error)
{
    // Whatever the host writes is its user's alone, the registry's journal files included.
    ::umask(077);
    std::optional<HostPaths> paths = ClaimPrivateRoot(options.root, error);
    if (!paths) {
        return nullptr;
    }
    std::unique_ptr<Host> host(new Host(std::move(*paths), ConnectionLimits::ForThisProcess()));
    if (!host->BringUp(options, error)) {
        return nullptr;
    }
    return host;
}

bool Host::BringUp(const HostOptions &options, std::string &error)
{
    MachineDescription machine = ParseMachineDescription(options.machineText, options.machineSource);
    if (!machine.error.empty()) {
        error = "the machine description does not parse: " + machine.error;
        return false;
    }
    lock_ = InstanceLock::Acquire(paths_, error);
    if (lock_ == nullptr) {
        return false;
    }
    std::printf("machine root %s\n", paths_.root.c_str());
    try {
        ReportRecovery(registry::CheckAndRecover(paths_.root));
        registry_ = std::make_unique<registry::Store>(paths_.root);
    } catch (const std::exception &failure) {
        error = "the registry under " + paths_.root.string() + " cannot be opened: " + failure.what();
        return false;
    }
    // Before the driver, so that its registry writes reach the watchers too.
    system_ = std::make_unique<SystemServices>(*registry_);
    kernel::SetRegistryStore(registry_.get());

    image_ = DriverImage::Load(options.driver, error);
    if (image_ == nullptr) {
        error += "; build it, or name it with --driver";
        return false;
    }
    NTSTATUS status = kernel::LoadedDriver::Load(image_->Entry(), u"VexloThunderboltDriver", driver_);
    if (!NT_SUCCESS(status)) {
        char text[96];
        std::snprintf(text, sizeof(text), "the driver's DriverEntry failed with status 0x%08X",
                      static_cast<unsigned>(status));
        error = text;
        return false;
    }
    std::printf("driver %s loaded\n", image_->Path().c_str());

    devices_ = std::make_unique<DeviceTable>(*driver_, *this);
    for (DeviceSetup &description : machine.devices) {
        unsigned slot = 0;
        if (!devices_->Plug(std::move(description), slot, error)) {
            error = "a device of the machine description cannot be started: " + error;
            return false;
        }
    }

    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    signals_ = UniqueFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    sessionEnded_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !signals_ || !sessionEnded_) {
        error = std::string("cannot set up the event loop: ") + std::strerror(errno);
        return false;
    }
    clients_ = ListeningSocket::Listen(paths_.clientSocket, error);
    admin_ = clients_ != nullptr ? ListeningSocket::Listen(paths_.adminSocket, error) : nullptr;
    if (admin_ == nullptr) {
        return false;
    }
    for (int fd : {clients_->Fd(), admin_->Fd(), signals_.Get(), sessionEnded_.Get()}) {
        Watch(fd);
    }
    reserve_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::printf("listening for clients on %s and for administration on %s\n", paths_.clientSocket.c_str(),
                paths_.adminSocket.c_str());
    std::printf("serving the processes of %s: at most %zu client connections (%zu per process) and %zu "
                "administration connections (%zu per process), within %llu descriptors\n",
                DescribeUser(::getuid()).c_str(), limits_.clients, limits_.clientsPerProcess, limits_.admins,
                limits_.adminsPerProcess, static_cast<unsigned long long>(limits_.descriptors));
    std::fflush(stdout);
    return true;
}

void Host::ReportRecovery(const registry::StoreCheck &check)
{
    if (!check.damaged) {
        return;
    }
    std::string text =
        "the registry " + (paths_.root / registry::kDatabaseFileName).string() + " is damaged: " + check.damage +
        ". It is kept as " + check.keptAs.string() +
        "; a new registry holds what could still be read from it: " + std::to_string(check.keysRecovered) +
        " keys and " + std::to_string(check.valuesRecovered) + " values";
    if (check.keysByFoldedName != 0) {
        text += " (" + std::to_string(check.keysByFoldedName) +
                " of the keys are named in capitals: their spelling was lost)";
    }
    if (check.unreachable != 0) {
        text += "; " + std::to_string(check.unreachable) + " keys and values were read but their key above was lost";
    }
    text += ". Settings that could not be read take their defaults until they are written again.";
    Notice(text);
}

void Host::Notice(const std::string &text)
{
    std::printf("notice: %s\n", text.c_str());
    notices_.push_back(text);
}

Host::~Host()
{
    // No new connections, then every client's handles closed as at process exit, then the
    // devices, the driver and the registry, in reverse order of bring-up.
    clients_.reset();
    admin_.reset();
    adminConnections_.clear();
    {
        std::lock_guard<std::mutex> hold(sessionLock_);
        for (auto &session : sessions_) {
            session->Disconnect();
        }
    }
    std::list<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> hold(sessionLock_);
        sessions.swap(sessions_);
    }
    sessions.clear();
    trace_.reset();
    traceFile_.reset();
    if (devices_ != nullptr) {
        for (const DeviceSummary &device : devices_->List()) {
            std::printf("removing device %u (%s)\n", device.slot, device.instanceId.c_str());
        }
        devices_.reset();
    }
    if (driver_ != nullptr) {
        driver_.reset();
        std::printf("driver unloaded\n");
    }
    image_.reset();
    kernel::SetRegistryStore(nullptr);
    system_.reset();
    registry_.reset();
    std::fflush(stdout);
}

void Host::Watch(int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event);
}

void Host::WatchFor(int fd, uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &event);
}

void Host::Run()
{
    while (!stopRequested_) {
        // Woken for what falls due without an event: listening again, the count of refusals.
        std::optional<std::chrono::steady_clock::time_point> due = refusals_.Due();
        if (!listening_ && (!due || resumeListening_ < *due)) {
            due = resumeListening_;
        }
        int timeout = -1;
        if (due) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        epoll_event events[16];
        int ready = ::epoll_wait(epoll_.Get(), events, 16, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "vexlo-devhost: the event loop failed (%s); stopping\n", std::strerror(errno));
            return;
        }
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == signals_.Get()) {
                signalfd_siginfo signal;
                if (::read(fd, &signal, sizeof(signal)) == sizeof(signal)) {
                    std::printf("signal %s received; stopping\n", ::strsignal(static_cast<int>(signal.ssi_signo)));
                    stopRequested_ = true;
                }
            } else if (fd == sessionEnded_.Get()) {
                ReapSessions();
            } else if (fd == clients_->Fd()) {
                AcceptClient();
            } else if (fd == admin_->Fd()) {
                AcceptAdmin();
            } else {
                ServeAdmin(fd, events[i].events);
            }
        }
        if (!listening_ && std::chrono::steady_clock::now() >= resumeListening_) {
            ResumeListening();
        }
        refusals_.Flush();
    }
}

UniqueFd Host::Accept(int listener, int flags)
{
    UniqueFd connection(::accept4(listener, nullptr, nullptr, flags));
    if (connection) {
        if (!reserve_) {
            reserve_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        return connection;
    }
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) {
        return {}; // nothing waiting after all, or a client that gave up
    }
    // Out of descriptors: the one held in reserve makes room to tell the client why.
    if (reserve_) {
        reserve_.Reset();
        UniqueFd refused(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        const bool told = static_cast<bool>(refused);
        if (told) {
            const std::string why = "the device host on " + paths_.root.string() +
                                    " has run out of file descriptors (it may have " +
                                    std::to_string(limits_.descriptors) +
                                    " open); close clients that are no longer needed, or raise its limit (ulimit -n) "
                                    "and start it again";
            RefuseConnection(std::move(refused), protocol::ErrorReason::ConnectionLimit, why);
            refusals_.Note("refused a connection: out of file descriptors");
        }
        reserve_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (told) {
            return {};
        }
    }
    // Not even that: the connections wait in the queue a while instead of being tried at once.
    PauseListening();
    return {};
}

void Host::PauseListening()
{
    if (listening_) {
        std::printf("out of descriptors or memory; taking no connections for 200 ms\n");
        std::fflush(stdout);
    }
    listening_ = false;
    resumeListening_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    WatchFor(clients_->Fd(), 0);
    WatchFor(admin_->Fd(), 0);
}

void Host::ResumeListening()
{
    listening_ = true;
    if (!reserve_) {
        reserve_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    WatchFor(clients_->Fd(), EPOLLIN);
    WatchFor(admin_->Fd(), EPOLLIN);
}

std::optional<ucred> Host::Admit(UniqueFd &connection, bool admin)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(connection.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return std::nullopt;
    }
    const std::string kind = admin ? "administration" : "client";
    const std::string refused =
        std::string("refused ") + (admin ? "an " : "a ") + kind + " connection of process " + std::to_string(peer.pid);
    if (peer.uid != ::getuid()) {
        RefuseConnection(std::move(connection), protocol::ErrorReason::OtherUser,
                         "the device host on " + paths_.root.string() + " serves only the processes of " +
                             DescribeUser(::getuid()) + ", and this one is of " + DescribeUser(peer.uid) +
                             "; start a device host of your own on a machine root of your own (vexlo-devhost start)");
        refusals_.Note(refused + " of another user, " + DescribeUser(peer.uid));
        return std::nullopt;
    }
    size_t ofProcess = 0;
    size_t total = 0;
    if (admin) {
        total = adminConnections_.size();
        for (const auto &[fd, other] : adminConnections_) {
            ofProcess += other->ProcessId() == peer.pid ? 1 : 0;
        }
    } else {
        std::lock_guard<std::mutex> hold(sessionLock_);
        for (const auto &session : sessions_) {
            if (!session->Finished()) {
                ++total;
                ofProcess += session->ProcessId() == peer.pid ? 1 : 0;
            }
        }
    }
    const size_t perProcess = admin ? limits_.adminsPerProcess : limits_.clientsPerProcess;
    const size_t most = admin ? limits_.admins : limits_.clients;
    std::string refusal;
    if (ofProcess >= perProcess) {
        refusal = "process " + std::to_string(peer.pid) + " already has " + std::to_string(ofProcess) + " " + kind +
                  " connections to the device host on " + paths_.root.string() +
                  ", the most one process may have; close the ones it no longer uses, then try again";
    } else if (total >= most) {
        refusal = "the device host on " + paths_.root.string() + " serves " + std::to_string(total) + " " + kind +
                  " connections, the most it serves at once; close clients that are no longer needed, then try again";
    } else {
        return peer;
    }
    RefuseConnection(std::move(connection), protocol::ErrorReason::ConnectionLimit, refusal);
    refusals_.Note(refused + ": " +
                   (ofProcess >= perProcess ? "its limit of " + std::to_string(perProcess)
                                            : "the host's limit of " + std::to_string(most)) +
                   " connections");
    return std::nullopt;
}

void Host::AcceptClient()
{
    UniqueFd connection = Accept(clients_->Fd(), SOCK_CLOEXEC);
    if (!connection) {
        return;
    }
    std::optional<ucred> peer = Admit(connection, false);
    if (!peer) {
        return;
    }
    int ended = sessionEnded_.Get();
    auto session = std::make_unique<Session>(std::move(connection), peer->pid, *devices_, *system_, [ended] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(ended, &one, sizeof(one));
    });
    std::string failure = session->Start();
    if (!failure.empty()) {
        refusals_.Note("refused a client connection of process " + std::to_string(peer->pid) + ": " + failure);
        return;
    }
    std::lock_guard<std::mutex> hold(sessionLock_);
    sessions_.push_back(std::move(session));
}

void Host::ReapSessions()
{
    uint64_t count;
    [[maybe_unused]] ssize_t drained = ::read(sessionEnded_.Get(), &count, sizeof(count));
    std::list<std::unique_ptr<Session>> finished;
    {
        std::lock_guard<std::mutex> hold(sessionLock_);
        for (auto session = sessions_.begin(); session != sessions_.end();) {
            auto next = std::next(session);
            if ((*session)->Finished()) {
                finished.splice(finished.end(), sessions_, session);
            }
            session = next;
        }
    }
    // Joined outside the lock: a finishing session may still be notifying.
    finished.clear();
}

void Host::AcceptAdmin()
{
    // Non-blocking, as the event loop serves it: nothing it does may wait for the client.
    UniqueFd connection = Accept(admin_->Fd(), SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!connection) {
        return;
    }
    std::optional<ucred> peer = Admit(connection, true);
    if (!peer) {
        return;
    }
    int fd = connection.Get();
    adminConnections_.emplace(fd, std::make_unique<AdminConnection>(std::move(connection), peer->pid));
    Watch(fd);
}

void Host::CloseAdmin(int fd)
{
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    adminConnections_.erase(fd);
}

void Host::ServeAdmin(int fd, uint32_t events)
{
    auto found = adminConnections_.find(fd);
    if (found == adminConnections_.end()) {
        return;
    }
    AdminConnection &admin = *found->second;
    bool alive = true;
    if (admin.Waiting()) {
        // Watched for room only (a hang-up shows too): the kept reply goes before more is read.
        alive = admin.Flush();
    } else {
        Received received = admin.Connection().Receive(std::chrono::milliseconds(0));
        if (!received.message) {
            if (received.error == ReceiveError::Malformed || received.error == ReceiveError::BadVersion) {
                alive = admin.Reply(protocol::MessageType::Error, 0,
                                    ErrorBody(protocol::ErrorReason::Malformed, received.detail));
            } else {
                alive = received.error == ReceiveError::TimedOut;
            }
        } else if (received.message->type != protocol::MessageType::Admin) {
            alive = admin.Reply(
                protocol::MessageType::Error, received.message->sequence,
                ErrorBody(protocol::ErrorReason::UnknownType, "the admin socket takes only Admin requests"));
        } else {
            const std::vector<uint8_t> &body = received.message->body;
            UniqueFd descriptor;
            std::string reply = Administer(std::string(body.begin(), body.end()), descriptor);
            alive = admin.Reply(protocol::MessageType::AdminReply, received.message->sequence,
                                std::vector<uint8_t>(reply.begin(), reply.end()), std::move(descriptor));
            std::fflush(stdout);
        }
    }
    if (!alive) {
        CloseAdmin(fd);
        return;
    }
    bool watchingForRoom = (events & EPOLLOUT) != 0;
    if (admin.Waiting() != watchingForRoom) {
        WatchFor(fd, admin.Waiting() ? EPOLLOUT : EPOLLIN);
    }
}

void Host::InterfaceChanged(bool arrived, const GUID &classGuid, const std::u16string &path)
{
    std::printf("interface %s %s\n", Narrow(path).c_str(), arrived ? "arrived" : "removed");
    std::lock_guard<std::mutex> hold(sessionLock_);
    for (auto &session : sessions_) {
        session->Notify(arrived, classGuid, path);
    }
}

} // namespace devhost
