#include "Host.h"

#include "InterfacePath.h"
#include "MachineDescription.h"

#include <kernel/Registry.h>

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devhost {

std::unique_ptr<Host> Host::Start(const HostOptions &options, std::string &error)
{
    std::unique_ptr<Host> host(new Host(HostPaths(options.root)));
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
        ReportRecovery(vexlo::registry::CheckAndRecover(paths_.root));
        registry_ = std::make_unique<vexlo::registry::Store>(paths_.root);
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
        std::snprintf(text, sizeof(text), "the driver's DriverEntry failed with status 0x%08X", static_cast<unsigned>(status));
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
    std::printf("listening for clients on %s and for administration on %s\n", paths_.clientSocket.c_str(),
                paths_.adminSocket.c_str());
    std::fflush(stdout);
    return true;
}

void Host::ReportRecovery(const vexlo::registry::StoreCheck &check)
{
    if (!check.damaged) {
        return;
    }
    std::string text = "the registry " + (paths_.root / vexlo::registry::kDatabaseFileName).string() +
                       " is damaged: " + check.damage + ". It is kept as " + check.keptAs.string() +
                       "; a new registry holds what could still be read from it: " +
                       std::to_string(check.keysRecovered) + " keys and " + std::to_string(check.valuesRecovered) +
                       " values";
    if (check.keysByFoldedName != 0) {
        text += " (" + std::to_string(check.keysByFoldedName) + " of the keys are named in capitals: their spelling was lost)";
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

void Host::Run()
{
    while (!stopRequested_) {
        epoll_event events[16];
        int ready = ::epoll_wait(epoll_.Get(), events, 16, -1);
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
                ServeAdmin(fd);
            }
        }
    }
}

namespace {

// The connecting process, or nothing when it is not this user's (it is refused then).
std::optional<ucred> Peer(int fd)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
        return std::nullopt;
    }
    return peer;
}

UniqueFd Accept(int listener)
{
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

} // namespace

void Host::AcceptClient()
{
    UniqueFd connection = Accept(clients_->Fd());
    if (!connection) {
        return;
    }
    std::optional<ucred> peer = Peer(connection.Get());
    if (!peer) {
        Channel refused(std::move(connection));
        refused.Send(protocol::MessageType::Error, 0,
                     ErrorBody(protocol::ErrorReason::Failed, "this device host serves only its own user's processes"));
        std::printf("refused a connection from another user\n");
        return;
    }
    int ended = sessionEnded_.Get();
    auto session = std::make_unique<Session>(std::move(connection), peer->pid, *devices_, *system_, [ended] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(ended, &one, sizeof(one));
    });
    std::lock_guard<std::mutex> hold(sessionLock_);
    sessions_.push_back(std::move(session));
    sessions_.back()->Start();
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
    UniqueFd connection = Accept(admin_->Fd());
    if (!connection) {
        return;
    }
    if (!Peer(connection.Get())) {
        std::printf("refused an administration connection from another user\n");
        return;
    }
    int fd = connection.Get();
    adminConnections_.emplace(fd, std::make_unique<Channel>(std::move(connection)));
    Watch(fd);
}

void Host::ServeAdmin(int fd)
{
    auto connection = adminConnections_.find(fd);
    if (connection == adminConnections_.end()) {
        return;
    }
    Channel &channel = *connection->second;
    Received received = channel.Receive(std::chrono::milliseconds(0));
    if (!received.message) {
        if (received.error == ReceiveError::Malformed || received.error == ReceiveError::BadVersion) {
            channel.Send(protocol::MessageType::Error, 0, ErrorBody(protocol::ErrorReason::Malformed, received.detail));
            return;
        }
        if (received.error != ReceiveError::TimedOut) {
            ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
            adminConnections_.erase(connection);
        }
        return;
    }
    if (received.message->type != protocol::MessageType::Admin) {
        channel.Send(protocol::MessageType::Error, received.message->sequence,
                     ErrorBody(protocol::ErrorReason::UnknownType, "the admin socket takes only Admin requests"));
        return;
    }
    const std::vector<uint8_t> &body = received.message->body;
    std::string reply = Administer(std::string(body.begin(), body.end()));
    channel.Send(protocol::MessageType::AdminReply, received.message->sequence,
                 {reinterpret_cast<const uint8_t *>(reply.data()), reply.size()});
    std::fflush(stdout);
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
