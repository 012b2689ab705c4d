// Providers register here; a session's enable reaches their callbacks, and their writes reach
// the session that enabled them when the event passes its level and keywords.
#include <kernel/EventTracing.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace kernel {

namespace {

struct Enablement {
    TraceSession *session;
    UCHAR level;
    ULONGLONG matchAny;
    ULONGLONG matchAll;
};

struct Registration {
    GUID provider;
    PETWENABLECALLBACK callback;
    PVOID context;
};

struct Tracing {
    std::mutex lock;
    REGHANDLE nextHandle = 1;
    std::map<REGHANDLE, Registration> registrations;
    std::vector<std::pair<GUID, Enablement>> enablements;
};

Tracing &State()
{
    static Tracing tracing;
    return tracing;
}

const Enablement *FindEnablement(Tracing &tracing, const GUID &provider)
{
    for (const auto &[guid, enablement] : tracing.enablements) {
        if (IsEqualGUID(guid, provider)) {
            return &enablement;
        }
    }
    return nullptr;
}

bool Passes(const Enablement &enablement, const EVENT_DESCRIPTOR &descriptor)
{
    bool levelPasses = enablement.level == 0 || descriptor.Level <= enablement.level;
    bool anyPasses = descriptor.Keyword == 0 || enablement.matchAny == 0 || (descriptor.Keyword & enablement.matchAny);
    bool allPasses = (descriptor.Keyword & enablement.matchAll) == enablement.matchAll;
    return levelPasses && anyPasses && allPasses;
}

// Callbacks run without the tracing lock, so a provider may write from inside its callback.
void NotifyProviders(const GUID &provider, ULONG controlCode, const Enablement &enablement)
{
    std::vector<Registration> targets;
    {
        Tracing &tracing = State();
        std::lock_guard lock(tracing.lock);
        for (const auto &[handle, registration] : tracing.registrations) {
            if (IsEqualGUID(registration.provider, provider)) {
                targets.push_back(registration);
            }
        }
    }
    for (const Registration &registration : targets) {
        if (registration.callback != nullptr) {
            registration.callback(&registration.provider, controlCode, enablement.level, enablement.matchAny,
                                  enablement.matchAll, nullptr, registration.context);
        }
    }
}

} // namespace

TraceSession::TraceSession(std::function<void(const TraceEvent &)> sink) : sink_(std::move(sink))
{
}

TraceSession::~TraceSession()
{
    for (const GUID &provider : std::vector<GUID>(enabled_)) {
        DisableProvider(provider);
    }
}

void TraceSession::EnableProvider(const GUID &provider, UCHAR level, ULONGLONG matchAnyKeyword,
                                  ULONGLONG matchAllKeyword)
{
    Enablement enablement{this, level, matchAnyKeyword, matchAllKeyword};
    {
        Tracing &tracing = State();
        std::lock_guard lock(tracing.lock);
        std::erase_if(tracing.enablements, [&](const auto &entry) { return IsEqualGUID(entry.first, provider); });
        tracing.enablements.emplace_back(provider, enablement);
    }
    if (std::none_of(enabled_.begin(), enabled_.end(), [&](const GUID &g) { return IsEqualGUID(g, provider); })) {
        enabled_.push_back(provider);
    }
    NotifyProviders(provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, enablement);
}

void TraceSession::DisableProvider(const GUID &provider)
{
    {
        Tracing &tracing = State();
        std::lock_guard lock(tracing.lock);
        std::erase_if(tracing.enablements, [&](const auto &entry) {
            return IsEqualGUID(entry.first, provider) && entry.second.session == this;
        });
    }
    std::erase_if(enabled_, [&](const GUID &g) { return IsEqualGUID(g, provider); });
    NotifyProviders(provider, EVENT_CONTROL_CODE_DISABLE_PROVIDER, Enablement{this, 0, 0, 0});
}

std::vector<TraceEvent> TraceSession::Events() const
{
    std::lock_guard lock(lock_);
    return events_;
}

void TraceSession::Deliver(const TraceEvent &event)
{
    if (sink_) {
        sink_(event);
        return;
    }
    std::lock_guard lock(lock_);
    events_.push_back(event);
}

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                                PREGHANDLE RegHandle)
{
    if (ProviderId == nullptr || RegHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::optional<Enablement> current;
    {
        Tracing &tracing = State();
        std::lock_guard lock(tracing.lock);
        *RegHandle = tracing.nextHandle++;
        tracing.registrations[*RegHandle] = {*ProviderId, EnableCallback, CallbackContext};
        if (const Enablement *enablement = FindEnablement(tracing, *ProviderId)) {
            current = *enablement;
        }
    }
    // A provider that registers while a session has it enabled learns so at once.
    if (current && EnableCallback != nullptr) {
        EnableCallback(ProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, current->level, current->matchAny,
                       current->matchAll, nullptr, CallbackContext);
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS EtwUnregister(REGHANDLE RegHandle)
{
    Tracing &tracing = State();
    std::lock_guard lock(tracing.lock);
    return tracing.registrations.erase(RegHandle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

extern "C" NTSTATUS EtwWriteTransfer(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID, LPCGUID,
                                     ULONG UserDataCount, PEVENT_DATA_DESCRIPTOR UserData)
{
    if (EventDescriptor == nullptr || (UserDataCount != 0 && UserData == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    // One event per writing thread, reused, so that writing allocates nothing once warm.
    thread_local TraceEvent event;
    event.payload.clear();
    event.descriptor = *EventDescriptor;
    event.timestamp = KeQueryPerformanceCounter(nullptr).QuadPart;
    for (ULONG i = 0; i < UserDataCount; ++i) {
        const auto *data = reinterpret_cast<const UCHAR *>(UserData[i].Ptr);
        event.payload.insert(event.payload.end(), data, data + UserData[i].Size);
    }
    // Delivery under the lock keeps a session alive until every write it accepted has arrived.
    Tracing &tracing = State();
    std::lock_guard lock(tracing.lock);
    auto registration = tracing.registrations.find(RegHandle);
    if (registration == tracing.registrations.end()) {
        return STATUS_INVALID_HANDLE;
    }
    const Enablement *enablement = FindEnablement(tracing, registration->second.provider);
    if (enablement != nullptr && Passes(*enablement, *EventDescriptor)) {
        event.provider = registration->second.provider;
        enablement->session->Deliver(event);
    }
    return STATUS_SUCCESS;
}
