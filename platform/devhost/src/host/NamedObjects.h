// The named objects of the logon session: events and mutexes that every client process reaches
// by name. Names are case-sensitive, as in the system's object namespace; "Local\" names the
// session's own namespace, where names without a prefix live too. An object lives while any
// connection holds a handle on it (or a wait on it is pending); its name goes with it.
//
// An event is an eventfd that the host keeps and hands to each opener, so that every process
// signals and waits on the same kernel object. A mutex is arbitrated here: its owner is one
// thread of one connection; ownership is recursive; a thread or connection that ends owning it
// abandons it, and the next acquirer learns that once.
#pragma once

#include <devhost/Protocol.h>
#include <devhost/UniqueFd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devhost {

// A thread of a client: the connection and the thread id the client reports.
struct ObjectOwner {
    uint64_t connection;
    uint32_t thread;
    bool operator==(const ObjectOwner &) const = default;
};

class NamedObject {
public:
    enum class Kind { Event, Mutex };

    explicit NamedObject(Kind kind) : kind_(kind) {}
    virtual ~NamedObject() = default;
    NamedObject(const NamedObject &) = delete;
    NamedObject &operator=(const NamedObject &) = delete;

    Kind ObjectKind() const { return kind_; }

private:
    Kind kind_;
};

class SharedEvent final : public NamedObject {
public:
    SharedEvent(UniqueFd eventfd, bool manualReset)
        : NamedObject(Kind::Event), eventfd_(std::move(eventfd)), manualReset_(manualReset)
    {
    }

    int Descriptor() const { return eventfd_.Get(); }
    bool ManualReset() const { return manualReset_; }

private:
    UniqueFd eventfd_;
    bool manualReset_;
};

// Its state belongs to NamedObjects and changes only under its lock.
class SharedMutex final : public NamedObject {
public:
    SharedMutex() : NamedObject(Kind::Mutex) {}

private:
    friend class NamedObjects;
    std::optional<ObjectOwner> owner_;
    uint32_t count_ = 0;
    bool abandoned_ = false;
};

class NamedObjects {
public:
    using Status = protocol::SystemStatus;
    using Outcome = protocol::WaitOutcome;
    // How a pending acquire is answered, exactly once, from whichever thread settles it.
    using Answer = std::function<void(Outcome)>;

    NamedObjects();
    // Pending acquires are dropped unanswered: their connections are going too.
    ~NamedObjects();
    NamedObjects(const NamedObjects &) = delete;
    NamedObjects &operator=(const NamedObjects &) = delete;

    struct Opened {
        Status status;
        std::shared_ptr<NamedObject> object;
        bool alreadyExisted = false;
    };
    // Creates the object or opens the one of that name; an empty name makes an unnamed one.
    Opened CreateEvent(std::u16string_view name, bool manualReset, bool initialState);
    Opened CreateMutex(std::u16string_view name, std::optional<ObjectOwner> initialOwner);
    Opened Open(std::u16string_view name, NamedObject::Kind kind);

    // The outcome when it is known at once; otherwise `later` gets it when the mutex is granted
    // or `timeoutMs` has passed.
    std::optional<Outcome> Acquire(const std::shared_ptr<SharedMutex> &mutex, ObjectOwner owner, uint32_t timeoutMs,
                                   Answer later);
    Status Release(const std::shared_ptr<SharedMutex> &mutex, ObjectOwner owner);

    // The thread has ended: the mutexes it owns are abandoned.
    void EndThread(ObjectOwner thread);
    // The connection has ended: its pending acquires go unanswered, its mutexes are abandoned.
    void EndConnection(uint64_t connection);

private:
    struct PendingAcquire {
        std::shared_ptr<SharedMutex> mutex; // keeps it alive while waited for, as a wait does
        ObjectOwner owner;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        Answer answer;
    };
    using Settled = std::vector<std::pair<Answer, Outcome>>;

    // Under lock_. The name the namespace keeps, or the status that refuses it.
    Status Normalize(std::u16string_view name, std::u16string &key) const;
    std::shared_ptr<NamedObject> Find(const std::u16string &key);
    template <typename Make>
    Opened CreateOrOpen(std::u16string_view name, NamedObject::Kind kind, Make &&make);
    Outcome TakeOwnership(SharedMutex &mutex, ObjectOwner owner);
    // Gives a mutex that has just been freed to its first waiter.
    void Handover(const std::shared_ptr<SharedMutex> &mutex, Settled &settled);
    template <typename Ends>
    void AbandonWhere(Ends &&ends, Settled &settled);
    static void Deliver(Settled &settled);
    void ExpireWaits();

    std::mutex lock_;
    std::map<std::u16string, std::weak_ptr<NamedObject>> names_;
    std::vector<std::weak_ptr<SharedMutex>> mutexes_; // every live mutex, named or not
    std::list<PendingAcquire> pending_;               // in arrival order: first come, first granted
    std::condition_variable deadlinesChanged_;
    bool stopping_ = false;
    std::thread timer_;
};

} // namespace devhost
