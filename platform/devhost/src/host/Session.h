// One client process's connection, served on a thread of its own so that a request that
// blocks (the default queue's handlers may wait seconds) stalls no other client. The handles
// it creates are its own; when the connection ends, each still open is cleaned up and closed
// in the client's context, as when a process exits.
#pragma once

#include "DeviceTable.h"
#include "RemoteCaller.h"
#include "SystemConnection.h"

#include <devhost/Channel.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devhost {

class Session {
public:
    // `finished` runs on the session's thread as its last act.
    Session(UniqueFd socket, pid_t processId, DeviceTable &devices, SystemServices &system,
            std::function<void()> finished);
    // Ends the connection and waits for the thread.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Starts serving on the session's threads. When the system gives no thread or descriptor
    // for it, the client is told so and the connection ends: what went wrong, for the log.
    std::string Start();
    // Ends the connection, so the thread cleans up and finishes.
    void Disconnect() { channel_.Shutdown(); }
    bool Finished() const { return finished_.load(); }
    pid_t ProcessId() const { return caller_.Pid(); }

    // Pushes an arrival or removal to the client if it subscribed to the class.
    void Notify(bool arrived, const GUID &classGuid, const std::u16string &path);

private:
    void Run();
    void Serve(Message &message);
    void Refuse(uint32_t sequence, protocol::ErrorReason reason, const std::string &text);
    void Reply(protocol::MessageType type, uint32_t sequence, std::span<const uint8_t> body);
    void EnumerateInterfaces(const Message &message);
    void ChangeSubscription(const Message &message, bool subscribe);
    void CreateHandle(const Message &message);
    // The connection's handle `id`, or nothing after refusing the request.
    DeviceHandle *FindHandle(uint32_t sequence, uint32_t id);
    void CloseHandle(const Message &message);
    void DeviceIoControl(const Message &message);
    // Sends the completion with the output bytes to store: inline, or a memfd when they are many.
    void Complete(uint32_t sequence, const kernel::IoResult &result, std::span<const uint8_t> output);
    class PendingRequest;
    // Watches the connection while a request is pending: when the client goes meanwhile, its
    // handles are cleaned up at once, which ends the requests it left waiting.
    void WatchForHangup();

    Channel channel_;
    RemoteCaller caller_;
    SystemConnection system_;
    DeviceTable &devices_;
    std::function<void()> onFinished_;
    // Changed by the session thread only; the hang-up watch reads it under handlesLock_.
    std::map<uint32_t, std::unique_ptr<DeviceHandle>> handles_;
    std::mutex handlesLock_;
    std::condition_variable pendingChanged_;
    bool requestPending_ = false; // under handlesLock_
    bool stopping_ = false;       // under handlesLock_
    UniqueFd requestDone_;        // eventfd: wakes the watch when the request ends
    std::thread watcher_;
    uint32_t nextHandle_ = 1;
    std::mutex subscriptionLock_;
    std::vector<GUID> subscriptions_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

} // namespace devhost
