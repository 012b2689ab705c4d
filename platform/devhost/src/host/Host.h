// The device host: the machine's kernel in one process. It claims a machine root, hands the
// kernel the root's registry, loads the driver binary, plugs in the machine's devices and
// serves clients and administrators until it is told to stop; then it takes everything down
// in reverse order.
#pragma once

#include "AdminConnection.h"
#include "ConnectionLimits.h"
#include "DeviceTable.h"
#include "DriverImage.h"
#include "InstanceLock.h"
#include "Refusal.h"
#include "Session.h"
#include "SystemServices.h"
#include "TraceFile.h"

#include <devhost/MachineRoot.h>

#include <kernel/EventTracing.h>
#include <registry/Recovery.h>
#include <registry/Store.h>

#include <sys/socket.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devhost {

struct HostOptions {
    std::filesystem::path root;
    std::filesystem::path driver;
    std::string machineText;   // the machine description
    std::string machineSource; // its file name, for error messages
};

class AdminCommands;

class Host final : public InterfaceListener {
public:
    // SIGTERM and SIGINT must be blocked in every thread before this (they are read from a
    // signalfd). Nothing and `error` when the machine cannot be brought up.
    static std::unique_ptr<Host> Start(const HostOptions &options, std::string &error);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Serves until SIGTERM, SIGINT or the stop command.
    void Run();

    void InterfaceChanged(bool arrived, const GUID &classGuid, const std::u16string &path) override;

    // What the bring-up found that the person starting the host should hear of (a damaged
    // registry, say); each is in the log too.
    const std::vector<std::string> &Notices() const { return notices_; }

private:
    friend class AdminCommands; // Admin.cpp: a handler per command

    Host(HostPaths paths, ConnectionLimits limits) : paths_(std::move(paths)), limits_(limits) {}

    bool BringUp(const HostOptions &options, std::string &error);
    void ReportRecovery(const registry::StoreCheck &check);
    void Notice(const std::string &text);
    void Watch(int fd);
    // What the event loop waits for on `fd`: EPOLLIN, EPOLLOUT or nothing.
    void WatchFor(int fd, uint32_t events);
    // The next connection waiting on `listener`; empty when there is none, or when it had to be
    // turned away for want of descriptors.
    UniqueFd Accept(int listener, int flags);
    // Leaves new connections waiting for a while, when not even a refusal can be accepted.
    void PauseListening();
    void ResumeListening();
    // The peer of a connection it may keep; nothing after refusing it: another user's, or one
    // over its process's or the host's limit.
    std::optional<ucred> Admit(UniqueFd &connection, bool admin);
    void AcceptClient();
    void AcceptAdmin();
    void ServeAdmin(int fd, uint32_t events);
    void CloseAdmin(int fd);
    void ReapSessions();
    // Admin.cpp. `descriptor` is what the reply carries, for commands that hand one out.
    std::string Administer(const std::string &request, UniqueFd &descriptor);

    HostPaths paths_;
    ConnectionLimits limits_;
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<registry::Store> registry_;
    std::unique_ptr<SystemServices> system_;
    std::unique_ptr<DriverImage> image_;
    std::unique_ptr<kernel::LoadedDriver> driver_;
    std::unique_ptr<DeviceTable> devices_;
    std::unique_ptr<ListeningSocket> clients_;
    std::unique_ptr<ListeningSocket> admin_;
    UniqueFd epoll_;
    UniqueFd signals_;
    UniqueFd sessionEnded_; // eventfd: a session thread finished and can be joined
    std::mutex sessionLock_;
    std::list<std::unique_ptr<Session>> sessions_;
    std::map<int, std::unique_ptr<AdminConnection>> adminConnections_; // by descriptor
    UniqueFd reserve_; // given up when out of descriptors, to accept a connection and refuse it
    bool listening_ = true;
    std::chrono::steady_clock::time_point resumeListening_;
    RefusalLog refusals_;
    std::unique_ptr<TraceFile> traceFile_;
    std::unique_ptr<kernel::TraceSession> trace_;
    bool stopRequested_ = false;
    std::vector<std::string> notices_;
};

} // namespace devhost
