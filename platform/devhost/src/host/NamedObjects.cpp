#include "NamedObjects.h"

#include <sys/eventfd.h>

#include <algorithm>

namespace devhost {

using protocol::SystemStatus;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::u16string_view kLocalPrefix = u"Local\\";
constexpr std::u16string_view kGlobalPrefix = u"Global\\";

} // namespace

NamedObjects::NamedObjects() : timer_([this] { ExpireWaits(); })
{
}

NamedObjects::~NamedObjects()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    deadlinesChanged_.notify_all();
    timer_.join();
}

SystemStatus NamedObjects::Normalize(std::u16string_view name, std::u16string &key) const
{
    bool named = !name.empty();
    if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
        name.remove_prefix(kLocalPrefix.size());
    }
    // The global namespace is one more folder of names here; any other folder does not exist.
    std::u16string_view rest =
        name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix ? name.substr(kGlobalPrefix.size()) : name;
    if (rest.find(u'\\') != std::u16string_view::npos) {
        return SystemStatus::PathNotFound;
    }
    if (rest.empty() && named) {
        return SystemStatus::InvalidParameter;
    }
    key.assign(name);
    return SystemStatus::Ok;
}

std::shared_ptr<NamedObject> NamedObjects::Find(const std::u16string &key)
{
    auto entry = names_.find(key);
    if (entry == names_.end()) {
        return nullptr;
    }
    std::shared_ptr<NamedObject> object = entry->second.lock();
    if (object == nullptr) {
        names_.erase(entry); // its last handle has gone: the name is free again
    }
    return object;
}

template <typename Make>
NamedObjects::Opened NamedObjects::CreateOrOpen(std::u16string_view name, NamedObject::Kind kind, Make &&make)
{
    std::u16string key;
    std::lock_guard<std::mutex> hold(lock_);
    SystemStatus status = Normalize(name, key);
    if (status != SystemStatus::Ok) {
        return {status, nullptr};
    }
    if (!key.empty()) {
        if (std::shared_ptr<NamedObject> existing = Find(key)) {
            if (existing->ObjectKind() != kind) {
                return {SystemStatus::InvalidHandle, nullptr};
            }
            return {SystemStatus::Ok, std::move(existing), true};
        }
    }
    std::shared_ptr<NamedObject> made = make();
    if (made == nullptr) {
        return {SystemStatus::OutOfResources, nullptr};
    }
    if (!key.empty()) {
        names_[key] = made;
    }
    return {SystemStatus::Ok, std::move(made)};
}

NamedObjects::Opened NamedObjects::CreateEvent(std::u16string_view name, bool manualReset, bool initialState)
{
    return CreateOrOpen(name, NamedObject::Kind::Event, [&]() -> std::shared_ptr<NamedObject> {
        // Non-blocking, as every waiter polls it and only then reads; the flag is the file's,
        // so every process that holds it sees the same.
        UniqueFd eventfd(::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!eventfd) {
            return nullptr;
        }
        return std::make_shared<SharedEvent>(std::move(eventfd), manualReset);
    });
}

NamedObjects::Opened NamedObjects::CreateMutex(std::u16string_view name, std::optional<ObjectOwner> initialOwner)
{
    return CreateOrOpen(name, NamedObject::Kind::Mutex, [&]() -> std::shared_ptr<NamedObject> {
        auto mutex = std::make_shared<SharedMutex>();
        if (initialOwner) {
            TakeOwnership(*mutex, *initialOwner);
        }
        std::erase_if(mutexes_, [](const std::weak_ptr<SharedMutex> &known) { return known.expired(); });
        mutexes_.push_back(mutex);
        return mutex;
    });
}

NamedObjects::Opened NamedObjects::Open(std::u16string_view name, NamedObject::Kind kind)
{
    std::u16string key;
    std::lock_guard<std::mutex> hold(lock_);
    SystemStatus status = Normalize(name, key);
    if (status != SystemStatus::Ok) {
        return {status, nullptr};
    }
    if (key.empty()) {
        return {SystemStatus::InvalidParameter, nullptr};
    }
    std::shared_ptr<NamedObject> existing = Find(key);
    if (existing == nullptr) {
        return {SystemStatus::NotFound, nullptr};
    }
    if (existing->ObjectKind() != kind) {
        return {SystemStatus::InvalidHandle, nullptr};
    }
    return {SystemStatus::Ok, std::move(existing), true};
}

NamedObjects::Outcome NamedObjects::TakeOwnership(SharedMutex &mutex, ObjectOwner owner)
{
    mutex.owner_ = owner;
    mutex.count_ = 1;
    return std::exchange(mutex.abandoned_, false) ? Outcome::Abandoned : Outcome::Acquired;
}

std::optional<NamedObjects::Outcome> NamedObjects::Acquire(const std::shared_ptr<SharedMutex> &mutex, ObjectOwner owner,
                                                           uint32_t timeoutMs, Answer later)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!mutex->owner_) {
            return TakeOwnership(*mutex, owner);
        }
        if (*mutex->owner_ == owner) {
            ++mutex->count_;
            return Outcome::Acquired;
        }
        if (timeoutMs == 0) {
            return Outcome::TimedOut;
        }
        std::optional<Clock::time_point> deadline;
        if (timeoutMs != protocol::kWaitForever) {
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        }
        pending_.push_back({mutex, owner, deadline, std::move(later)});
    }
    deadlinesChanged_.notify_all();
    return std::nullopt;
}

void NamedObjects::Handover(const std::shared_ptr<SharedMutex> &mutex, Settled &settled)
{
    auto next = std::find_if(pending_.begin(), pending_.end(),
                             [&](const PendingAcquire &pending) { return pending.mutex == mutex; });
    if (next == pending_.end()) {
        return;
    }
    settled.emplace_back(std::move(next->answer), TakeOwnership(*mutex, next->owner));
    pending_.erase(next);
}

SystemStatus NamedObjects::Release(const std::shared_ptr<SharedMutex> &mutex, ObjectOwner owner)
{
    Settled settled;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!mutex->owner_ || !(*mutex->owner_ == owner)) {
            return SystemStatus::NotOwner;
        }
        if (--mutex->count_ > 0) {
            return SystemStatus::Ok;
        }
        mutex->owner_.reset();
        Handover(mutex, settled);
    }
    Deliver(settled);
    return SystemStatus::Ok;
}

template <typename Ends>
void NamedObjects::AbandonWhere(Ends &&ends, Settled &settled)
{
    for (const std::weak_ptr<SharedMutex> &known : mutexes_) {
        std::shared_ptr<SharedMutex> mutex = known.lock();
        if (mutex == nullptr || !mutex->owner_ || !ends(*mutex->owner_)) {
            continue;
        }
        mutex->owner_.reset();
        mutex->count_ = 0;
        mutex->abandoned_ = true;
        Handover(mutex, settled);
    }
}

void NamedObjects::EndThread(ObjectOwner thread)
{
    Settled settled;
    {
        std::lock_guard<std::mutex> hold(lock_);
        AbandonWhere([&](const ObjectOwner &owner) { return owner == thread; }, settled);
    }
    Deliver(settled);
}

void NamedObjects::EndConnection(uint64_t connection)
{
    Settled settled;
    std::list<PendingAcquire> dropped; // released outside the lock
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto pending = pending_.begin(); pending != pending_.end();) {
            auto next = std::next(pending);
            if (pending->owner.connection == connection) {
                dropped.splice(dropped.end(), pending_, pending);
            }
            pending = next;
        }
        AbandonWhere([&](const ObjectOwner &owner) { return owner.connection == connection; }, settled);
    }
    Deliver(settled);
}

void NamedObjects::Deliver(Settled &settled)
{
    for (auto &[answer, outcome] : settled) {
        answer(outcome);
    }
}

void NamedObjects::ExpireWaits()
{
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        std::optional<Clock::time_point> earliest;
        for (const PendingAcquire &pending : pending_) {
            if (pending.deadline && (!earliest || *pending.deadline < *earliest)) {
                earliest = pending.deadline;
            }
        }
        if (!earliest) {
            deadlinesChanged_.wait(hold);
            continue;
        }
        if (deadlinesChanged_.wait_until(hold, *earliest) != std::cv_status::timeout) {
            continue;
        }
        Settled settled;
        std::list<PendingAcquire> expired;
        Clock::time_point now = Clock::now();
        for (auto pending = pending_.begin(); pending != pending_.end();) {
            auto next = std::next(pending);
            if (pending->deadline && *pending->deadline <= now) {
                settled.emplace_back(std::move(pending->answer), Outcome::TimedOut);
                expired.splice(expired.end(), pending_, pending);
            }
            pending = next;
        }
        hold.unlock();
        Deliver(settled);
        expired.clear();
        hold.lock();
    }
}

} // namespace devhost
