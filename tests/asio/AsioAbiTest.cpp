// The binary contract with hosts built on 64-bit Windows: record layouts, type sizes, and the order
// of the vtable slots as such a host indexes them.
#include "FakeDriver.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

static_assert(sizeof(HRESULT) == 4 && FAILED(E_NOINTERFACE) && FAILED(SELFREG_E_CLASS) && SUCCEEDED(S_FALSE),
              "HRESULT is a signed 32-bit value, failures negative");

static_assert(sizeof(ASIOError) == 4 && sizeof(ASIOBool) == 4 && sizeof(ASIOSampleType) == 4, "Windows longs");
static_assert(sizeof(ASIOSampleRate) == 8, "sample rate is a double");

static_assert(offsetof(ASIOSamples, hi) == 0 && offsetof(ASIOSamples, lo) == 4 && sizeof(ASIOSamples) == 8);
static_assert(offsetof(ASIOTimeStamp, hi) == 0 && offsetof(ASIOTimeStamp, lo) == 4 && sizeof(ASIOTimeStamp) == 8);

static_assert(offsetof(AsioTimeInfo, speed) == 0);
static_assert(offsetof(AsioTimeInfo, systemTime) == 8);
static_assert(offsetof(AsioTimeInfo, samplePosition) == 16);
static_assert(offsetof(AsioTimeInfo, sampleRate) == 24);
static_assert(offsetof(AsioTimeInfo, flags) == 32);
static_assert(offsetof(AsioTimeInfo, reserved) == 36);
static_assert(sizeof(AsioTimeInfo) == 48 && alignof(AsioTimeInfo) == 8);

static_assert(offsetof(ASIOTimeCode, speed) == 0);
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8);
static_assert(offsetof(ASIOTimeCode, flags) == 16);
static_assert(offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTimeCode) == 88 && alignof(ASIOTimeCode) == 8);

static_assert(offsetof(ASIOTime, reserved) == 0);
static_assert(offsetof(ASIOTime, timeInfo) == 16);
static_assert(offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOTime) == 152);

static_assert(offsetof(ASIOClockSource, index) == 0);
static_assert(offsetof(ASIOClockSource, associatedChannel) == 4);
static_assert(offsetof(ASIOClockSource, associatedGroup) == 8);
static_assert(offsetof(ASIOClockSource, isCurrentSource) == 12);
static_assert(offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOClockSource) == 48);

static_assert(offsetof(ASIOChannelInfo, channel) == 0);
static_assert(offsetof(ASIOChannelInfo, isInput) == 4);
static_assert(offsetof(ASIOChannelInfo, isActive) == 8);
static_assert(offsetof(ASIOChannelInfo, channelGroup) == 12);
static_assert(offsetof(ASIOChannelInfo, type) == 16);
static_assert(offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOChannelInfo) == 52 && alignof(ASIOChannelInfo) == 4);

static_assert(offsetof(ASIOBufferInfo, isInput) == 0);
static_assert(offsetof(ASIOBufferInfo, channelNum) == 4);
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOBufferInfo) == 24);

static_assert(offsetof(ASIOCallbacks, bufferSwitch) == 0);
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == 8);
static_assert(offsetof(ASIOCallbacks, asioMessage) == 16);
static_assert(offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 24);
static_assert(sizeof(ASIOCallbacks) == 32);

// An interface is nothing but the pointer to its table; a virtual destructor would add slots.
static_assert(sizeof(IUnknown) == sizeof(void *) && sizeof(IASIO) == sizeof(void *));
static_assert(std::is_abstract_v<IASIO> && !std::has_virtual_destructor_v<IASIO>);

namespace {

// The object as a host built elsewhere sees it: a pointer to a table of functions that take the
// object first, in the published order. Written out here on its own, not derived from iasiodrv.h.
struct AsioVtable {
    HRESULT (*QueryInterface)(IASIO *, const GUID *, void **);
    ULONG (*AddRef)(IASIO *);
    ULONG (*Release)(IASIO *);
    ASIOBool (*init)(IASIO *, void *);
    void (*getDriverName)(IASIO *, char *);
    LONG (*getDriverVersion)(IASIO *);
    void (*getErrorMessage)(IASIO *, char *);
    ASIOError (*start)(IASIO *);
    ASIOError (*stop)(IASIO *);
    ASIOError (*getChannels)(IASIO *, LONG *, LONG *);
    ASIOError (*getLatencies)(IASIO *, LONG *, LONG *);
    ASIOError (*getBufferSize)(IASIO *, LONG *, LONG *, LONG *, LONG *);
    ASIOError (*canSampleRate)(IASIO *, ASIOSampleRate);
    ASIOError (*getSampleRate)(IASIO *, ASIOSampleRate *);
    ASIOError (*setSampleRate)(IASIO *, ASIOSampleRate);
    ASIOError (*getClockSources)(IASIO *, ASIOClockSource *, LONG *);
    ASIOError (*setClockSource)(IASIO *, LONG);
    ASIOError (*getSamplePosition)(IASIO *, ASIOSamples *, ASIOTimeStamp *);
    ASIOError (*getChannelInfo)(IASIO *, ASIOChannelInfo *);
    ASIOError (*createBuffers)(IASIO *, ASIOBufferInfo *, LONG, LONG, ASIOCallbacks *);
    ASIOError (*disposeBuffers)(IASIO *);
    ASIOError (*controlPanel)(IASIO *);
    ASIOError (*future)(IASIO *, LONG, void *);
    ASIOError (*outputReady)(IASIO *);
};

const AsioVtable *vtableOf(IASIO *object)
{
    const AsioVtable *table = nullptr;
    std::memcpy(&table, static_cast<const void *>(object), sizeof table);
    return table;
}

TEST(AsioAbi, EveryVtableSlotReachesTheMethodOfItsPlace)
{
    bool destroyed = false;
    auto *driver = new FakeDriver(&destroyed);
    IASIO *asio = driver;
    const AsioVtable *vt = vtableOf(asio);

    static constexpr GUID kOtherInterface = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    void *other = &other;
    char text[128] = {};
    LONG a = 0, b = 0, c = 0, d = 0;
    ASIOSampleRate rate = 0.0;
    ASIOClockSource clock{};
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    ASIOChannelInfo channel{};

    // Calls that leave the object as it was: no buffers are made, so start and stop do nothing.
    const std::pair<const char *, std::function<void()>> slots[] = {
        {"QueryInterface", [&] { EXPECT_EQ(vt->QueryInterface(asio, &kOtherInterface, &other), E_NOINTERFACE); }},
        {"AddRef", [&] { EXPECT_EQ(vt->AddRef(asio), 2u); }},
        {"Release", [&] { EXPECT_EQ(vt->Release(asio), 1u); }},
        {"init", [&] { vt->init(asio, nullptr); }},
        {"getDriverName", [&] { vt->getDriverName(asio, text); }},
        {"getDriverVersion", [&] { vt->getDriverVersion(asio); }},
        {"getErrorMessage", [&] { vt->getErrorMessage(asio, text); }},
        {"start", [&] { vt->start(asio); }},
        {"stop", [&] { vt->stop(asio); }},
        {"getChannels", [&] { vt->getChannels(asio, &a, &b); }},
        {"getLatencies", [&] { vt->getLatencies(asio, &a, &b); }},
        {"getBufferSize", [&] { vt->getBufferSize(asio, &a, &b, &c, &d); }},
        {"canSampleRate", [&] { vt->canSampleRate(asio, 48000.0); }},
        {"getSampleRate", [&] { vt->getSampleRate(asio, &rate); }},
        {"setSampleRate", [&] { vt->setSampleRate(asio, 48000.0); }},
        {"getClockSources", [&] { vt->getClockSources(asio, &clock, &a); }},
        {"setClockSource", [&] { vt->setClockSource(asio, 0); }},
        {"getSamplePosition", [&] { vt->getSamplePosition(asio, &position, &stamp); }},
        {"getChannelInfo", [&] { vt->getChannelInfo(asio, &channel); }},
        {"createBuffers", [&] { vt->createBuffers(asio, nullptr, 0, 0, nullptr); }},
        {"disposeBuffers", [&] { vt->disposeBuffers(asio); }},
        {"controlPanel", [&] { vt->controlPanel(asio); }},
        {"future", [&] { vt->future(asio, kAsioCanTimeInfo, nullptr); }},
        {"outputReady", [&] { vt->outputReady(asio); }},
    };
    for (const auto &[method, call] : slots) {
        call();
        EXPECT_EQ(driver->lastCall(), method);
    }
    EXPECT_EQ(other, nullptr);

    // Results and doubles, which travel in other registers, cross the raw calls intact.
    EXPECT_EQ(vt->future(asio, kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
    EXPECT_EQ(vt->future(asio, kAsioCanTimeCode, nullptr), ASE_NotPresent);
    vt->setSampleRate(asio, 96000.0);
    vt->getSampleRate(asio, &rate);
    EXPECT_EQ(rate, 96000.0);

    EXPECT_EQ(vt->Release(asio), 0u);
    EXPECT_TRUE(destroyed);
}

} // namespace
