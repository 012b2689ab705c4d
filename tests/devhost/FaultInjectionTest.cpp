// Faults injected into a real device host from the outside, each repeated many times: client
// processes killed at random points of a stream; devices pulled out while a client streams with
// live mappings, registered bank events and a held request; devices plugged in and taken out
// while a client keeps reopening them; a device stopped and started again at moved register
// windows; the host itself killed and started again under clients that hold handles. After each
// kind, nothing may be left: the driver's holdings (memory, MDLs, mappings, framework objects)
// and the host's descriptors are what they were before, and the host stops with the driver
// unloaded under the verifier.
//
// VEXLO_FAULT_CYCLES sets how many times each repeated fault runs (100 by default; half as many
// kills) and VEXLO_FAULT_SEED the seed of the random kill points (printed).
#include "HostProcess.h"

#include <VexloPublic.h>
#include <VexloRegisters.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace devhost::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

unsigned FromEnvironment(const char *name, unsigned fallback)
{
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

unsigned Cycles()
{
    return FromEnvironment("VEXLO_FAULT_CYCLES", 100);
}

class FaultHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = std::make_unique<HostProcess>(root);
        ASSERT_TRUE(host->Started()) << host->StartResult().err;
    }

    // The device in `slot`, or null once it has left the machine.
    json Device(unsigned slot)
    {
        json devices = host->Call({{"command", "devices"}});
        for (const json &device : devices["devices"]) {
            if (device["slot"] == slot) {
                return device;
            }
        }
        return json();
    }

    json Holdings() { return host->Call({{"command", "status"}})["driverHoldings"]; }

    unsigned Plug(const std::string &preset, const std::string &serial)
    {
        json plugged = host->Call({{"command", "plug"}, {"preset", preset}, {"serial", serial}});
        EXPECT_TRUE(plugged["ok"]) << plugged;
        return plugged.value("device", 0u);
    }

    bool Removed(unsigned slot)
    {
        return WaitUntil([&] { return Device(slot).is_null(); }, seconds(10));
    }

    // What the host holds now is what it held at `holdings` and `descriptors`: the driver's
    // allocations and mappings exactly, the descriptors at most (an admin connection may linger).
    void ExpectNothingLeft(const json &holdings, size_t descriptors)
    {
        EXPECT_EQ(Holdings(), holdings);
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(host->Pid()) <= descriptors; }, seconds(10)))
            << OpenDescriptors(host->Pid()) << " descriptors open, " << descriptors << " before";
    }

    // A clean end: the host stops, the driver unloads under the verifier, no sanitizer report.
    void ExpectCleanStop()
    {
        ASSERT_TRUE(host->Terminate()) << "the host did not stop";
        std::ifstream log(host->Paths().log);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        std::string tail = text.substr(text.size() - std::min<size_t>(text.size(), 4000));
        EXPECT_NE(text.find("driver unloaded\ndevice host stopped\n"), std::string::npos) << tail;
        EXPECT_EQ(text.find("ERROR:"), std::string::npos) << tail;
    }

    TemporaryRoot root;
    std::unique_ptr<HostProcess> host;
};

// A client killed anywhere between its start and its stream (connecting, opening, mapping the
// buffers, registering, streaming) takes nothing of the host's with it.
TEST_F(FaultHost, ClientsKilledAtRandomPointsOfAStreamLeaveNothingBehind)
{
    unsigned seed = FromEnvironment("VEXLO_FAULT_SEED", std::random_device()());
    std::mt19937 random(seed);
    json holdings = Holdings();
    size_t descriptors = OpenDescriptors(host->Pid());
    // Each waits up to 400 ms for its kill point, so half the cycles keep the run short.
    unsigned kills = std::max(1u, Cycles() / 2);
    for (unsigned i = 0; i < kills; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        ClientProcess client("steady", root.Path());
        std::this_thread::sleep_for(milliseconds(random() % 400));
        client.Kill();
        ASSERT_TRUE(WaitUntil([&] { return Device(1)["handles"] == 0; })) << Device(1);
    }
    ExpectNothingLeft(holdings, descriptors);
    std::printf("%u clients killed at random points of their first 400 ms (seed %u); afterwards the driver holds what "
                "it held before (%s) and the host %zu descriptors (%zu before)\n",
                kills, seed, Holdings().dump().c_str(), OpenDescriptors(host->Pid()), descriptors);
    ClientProcess after("steady", root.Path());
    EXPECT_EQ(after.ReadLine(seconds(30)), "streaming");
    after.Kill();
    ExpectCleanStop();
}

// Pulled out while a client streams through its mapped buffers with bank events registered and
// a wait for messages held: the held wait ends at once, the device neither moves data nor raises
// an interrupt any more, the client's mapped memory stays its own until it closes the handle, and
// the device takes everything it had with it when it goes.
TEST_F(FaultHost, SurpriseRemovalsMidStreamEndHeldRequestsAtOnceAndLeaveNothingBehind)
{
    ClientProcess client(std::vector<std::string>{VEXLO_FAULT_CLIENT, root.Path()});
    json holdings = Holdings();
    size_t descriptors = OpenDescriptors(host->Pid());
    unsigned removals = Cycles();
    Clock::duration slowest{};
    for (unsigned i = 0; i < removals; ++i) {
        SCOPED_TRACE("removal " + std::to_string(i));
        unsigned slot = Plug("full", "VX000100");
        ASSERT_TRUE(client.Send("stream 1"));
        ASSERT_EQ(client.ReadLine(seconds(30)), "streaming");

        auto pulled = Clock::now();
        json removed = host->Call({{"command", "surprise-remove"}, {"device", slot}});
        ASSERT_TRUE(removed["ok"]) << removed;
        std::optional<std::string> held = client.ReadLine(seconds(10));
        Clock::duration took = Clock::now() - pulled;
        ASSERT_EQ(held, "held 0xC0000056") << "the held wait ends with STATUS_DELETE_PENDING";
        EXPECT_LE(took, seconds(1)) << "the held wait took " << std::chrono::duration<double>(took).count() << " s";
        slowest = std::max(slowest, took);

        json gone = Device(slot);
        ASSERT_EQ(gone["state"], "surprise-removed");
        ASSERT_TRUE(client.Send("touch"));
        ASSERT_EQ(client.ReadLine(), "touched 512");
        json later = Device(slot);
        EXPECT_EQ(later["interrupts"], gone["interrupts"]) << "an interrupt after the removal";
        EXPECT_EQ(later["dmaHalves"], gone["dmaHalves"]) << "DMA after the removal";
        EXPECT_EQ(later["registerWrites"], gone["registerWrites"]) << "a register write after the removal";

        ASSERT_TRUE(client.Send("close"));
        ASSERT_EQ(client.ReadLine(), "closed 0") << "the machine's memory still mapped in the client after the close";
        ASSERT_TRUE(Removed(slot));
    }
    ExpectNothingLeft(holdings, descriptors);
    std::printf("%u surprise removals mid-stream with 512 mapped buffers, bank events and a held wait: every held "
                "wait ended within %.1f ms, no DMA, interrupt or register write after a removal, every buffer "
                "unmapped at the close; the driver holds what it held before (%s), the host %zu descriptors "
                "(%zu before)\n",
                removals, std::chrono::duration<double, std::milli>(slowest).count(), Holdings().dump().c_str(),
                OpenDescriptors(host->Pid()), descriptors);
    ExpectCleanStop();
}

// Plugged in and taken out again and again, by orderly removal (once no handle is open) and by
// surprise removal, while a client opens every interface it finds, asks it for its identity and
// closes it again: the client reaches every new instance, and nothing is left afterwards.
TEST_F(FaultHost, PlugCyclesWhileAClientKeepsReopeningLeaveNothingBehind)
{
    ClientProcess reopening(std::vector<std::string>{VEXLO_FAULT_CLIENT, root.Path(), "reopen", "VX000200"});
    json holdings = Holdings();
    size_t descriptors = OpenDescriptors(host->Pid());
    unsigned cycles = Cycles();
    for (unsigned i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        unsigned slot = Plug("compact", "VX000200");
        std::optional<std::string> opened = reopening.ReadLine(seconds(10));
        ASSERT_TRUE(opened && opened->rfind("opened ", 0) == 0) << opened.value_or("(nothing)");
        if (i % 2 == 0) {
            // Refused while the client has it open; it closes it a moment later.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return host->Call({{"command", "unplug"}, {"device", slot}})["ok"] == true;
                },
                seconds(10)));
        } else {
            ASSERT_TRUE(host->Call({{"command", "surprise-remove"}, {"device", slot}})["ok"]);
        }
        ASSERT_TRUE(Removed(slot));
    }
    reopening.Kill();
    ExpectNothingLeft(holdings, descriptors);
    std::printf("%u plug cycles (half unplugged, half pulled out) while a client kept reopening the device, which it "
                "reached at every new instance; the driver holds what it held before (%s), the host %zu descriptors "
                "(%zu before)\n",
                cycles, Holdings().dump().c_str(), OpenDescriptors(host->Pid()), descriptors);
    ExpectCleanStop();
}

std::vector<uint64_t> Sorted(const json &list)
{
    std::vector<uint64_t> values = list.get<std::vector<uint64_t>>();
    std::sort(values.begin(), values.end());
    return values;
}

// Stopped with a handle open, moved to other register windows and started again: the driver maps
// the new windows, and the handle reads registers and streams through them.
TEST_F(FaultHost, ARebalanceMovesTheWindowsAndTheDriverServesTheOpenHandleThroughTheNewOnes)
{
    Client client = host->Connect();
    auto paths = client.EnumerateInterfaces(kAudioInterface);
    ASSERT_TRUE(paths && !paths->empty());
    auto created = client.CreateHandle(paths->front(), 3);
    ASSERT_TRUE(created && created->status == STATUS_SUCCESS);
    uint32_t handle = created->handle;
    json before = Device(1);
    EXPECT_EQ(Sorted(before["mappedWindows"]), Sorted(before["windows"]));

    json moved = host->Call({{"command", "rebalance"}, {"device", 1}});
    ASSERT_TRUE(moved["ok"]) << moved;
    json after = Device(1);
    EXPECT_EQ(after["state"], "started");
    EXPECT_EQ(after["handles"], 1);
    ASSERT_EQ(after["windows"].size(), before["windows"].size());
    for (size_t i = 0; i < after["windows"].size(); ++i) {
        EXPECT_NE(after["windows"][i], before["windows"][i]) << "region " << i;
    }
    EXPECT_EQ(Sorted(after["mappedWindows"]), Sorted(after["windows"])) << "the driver maps the new windows only";

    REGISTER_READ_RECORD where{KRM_REGION_CONFIG, KRM_INTERFACE_VERSION};
    ULONG version = 0;
    auto read = client.DeviceIoControl(handle, IOCTL_READ_REGISTER, &where, sizeof(where), &version, sizeof(version));
    ASSERT_TRUE(read) << client.LastError();
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(version, 2u);
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0));
    uint64_t interrupts = after["interrupts"];
    auto bank = [&] {
        UCHAR value = 0;
        client.DeviceIoControl(handle, IOCTL_GET_CURRENT_BANK, nullptr, 0, &value, sizeof(value));
        return value;
    };
    UCHAR first = bank();
    EXPECT_TRUE(WaitUntil([&] { return bank() != first; }, seconds(10))) << "no DPC at the new interrupt vector";
    EXPECT_GT(Device(1)["interrupts"].get<uint64_t>(), interrupts);
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0));
    ASSERT_EQ(client.CloseHandle(handle), STATUS_SUCCESS);
    ExpectCleanStop();
}

// The host killed under a client that holds two handles, one of them in a held wait: through the
// Win32 layer the held request and the next one fail with an error at once, never hang; with a
// new host, the old handles still fail, and reopened ones work again.
TEST_F(FaultHost, AKilledHostFailsTheRequestsOfHeldHandlesAndReopenedOnesWorkWithTheNextHost)
{
    ::setenv("VEXLO_MACHINE_ROOT", root.Path().c_str(), 1);
    ClientProcess win32(std::vector<std::string>{VEXLO_WIN32_CLIENT});
    ASSERT_TRUE(win32.Send("open"));
    ASSERT_EQ(win32.ReadLine(), "opened");
    ASSERT_TRUE(win32.Send("ioctl"));
    ASSERT_EQ(win32.ReadLine(), "ok");
    ASSERT_TRUE(win32.Send("wait"));
    std::this_thread::sleep_for(milliseconds(200)); // the wait reaches the driver

    host->Kill();
    std::optional<std::string> waited = win32.ReadLine(seconds(10));
    ASSERT_TRUE(waited) << "the held request hung when the host died";
    EXPECT_EQ(*waited, "wait error 1167") << "ERROR_DEVICE_NOT_CONNECTED";
    ASSERT_TRUE(win32.Send("ioctl"));
    EXPECT_EQ(win32.ReadLine(seconds(10)), "error 1167");

    host = std::make_unique<HostProcess>(root);
    ASSERT_TRUE(host->Started()) << host->StartResult().err;
    ASSERT_TRUE(win32.Send("ioctl"));
    EXPECT_EQ(win32.ReadLine(seconds(10)), "error 1167") << "a handle of the old host stays gone";
    ASSERT_TRUE(win32.Send("close"));
    ASSERT_EQ(win32.ReadLine(), "closed");
    ASSERT_TRUE(win32.Send("open"));
    ASSERT_EQ(win32.ReadLine(), "opened");
    ASSERT_TRUE(win32.Send("ioctl"));
    EXPECT_EQ(win32.ReadLine(), "ok");
    win32.Kill();
    ExpectCleanStop();
}

} // namespace
} // namespace devhost::test
