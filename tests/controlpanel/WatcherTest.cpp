// The device watcher against a real device host, on a real message-only window of the test's
// thread: the devices present at start in serial order, arrivals and removals from the thread's
// message loop with the records as reported, and nothing at or after destruction.
#include "../devicelib/HostMachine.h"

#include <ThunderboltWatcher.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using devicelib::test::HostMachine;

constexpr char kMachine[] = R"(
[[device]]
preset = "compact"
serial = "B2"
name = "Studio B"

[[device]]
preset = "compact"
serial = "A1"
)";

struct Call {
    bool arrived;
    ThunderboltWatcher::Device device;
};

class Watcher : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.Started()) << machine_.StartError(); }

    std::unique_ptr<ThunderboltWatcher> Make()
    {
        return std::make_unique<ThunderboltWatcher>(
            [this](ThunderboltWatcher::Device d) {
                calls_.push_back({true, d});
            },
            [this](ThunderboltWatcher::Device d) {
                calls_.push_back({false, d});
            });
    }

    // Serves the thread's messages until `count` calls have come or `limit` has passed.
    bool PumpUntil(size_t count, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (calls_.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageW(&message);
            }
        }
        return true;
    }
    void PumpFor(std::chrono::milliseconds span) { PumpUntil(SIZE_MAX, span); }

    nlohmann::json Admin(const nlohmann::json &request) { return machine_.Host().Call(request); }
    unsigned Plug(const nlohmann::json &request)
    {
        nlohmann::json reply = Admin(request);
        EXPECT_TRUE(reply["ok"]) << reply;
        return reply.value("device", 0u);
    }

    HostMachine machine_{kMachine};
    std::vector<Call> calls_;
};

TEST_F(Watcher, ReportsThePresentDevicesBySerialDuringConstruction)
{
    auto watcher = Make();
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_TRUE(calls_[0].arrived && calls_[1].arrived);
    EXPECT_EQ(calls_[0].device.serial, u"A1");
    EXPECT_EQ(calls_[1].device.serial, u"B2");
    EXPECT_EQ(calls_[1].device.name, u"Studio B");
    EXPECT_EQ(calls_[0].device.path, HostMachine::PathOf(u"A1"));

    PumpFor(200ms);
    EXPECT_EQ(calls_.size(), 2u) << "a device present at start is not reported again";
}

TEST_F(Watcher, ArrivalAndRemovalComeFromTheLoopWithTheRecordAsReported)
{
    auto watcher = Make();
    calls_.clear();

    const unsigned slot = Plug({{"command", "plug"}, {"preset", "compact"}, {"serial", "C3"}});
    ASSERT_TRUE(PumpUntil(1));
    ASSERT_TRUE(calls_[0].arrived);
    const ThunderboltWatcher::Device arrived = calls_[0].device;
    EXPECT_EQ(arrived.serial, u"C3");
    EXPECT_EQ(arrived.path, HostMachine::PathOf(u"C3"));
    for (char16_t unit : arrived.path) {
        EXPECT_FALSE(unit >= u'A' && unit <= u'Z') << "paths are lower case";
    }

    nlohmann::json removed = Admin({{"command", "surprise-remove"}, {"device", slot}});
    ASSERT_TRUE(removed["ok"]) << removed;
    ASSERT_TRUE(PumpUntil(2));
    EXPECT_FALSE(calls_[1].arrived);
    EXPECT_EQ(calls_[1].device.serial, arrived.serial);
    EXPECT_EQ(calls_[1].device.path, arrived.path);

    // Plugged in again: reported again, asked afresh.
    Plug({{"command", "plug"}, {"preset", "compact"}, {"serial", "C3"}});
    ASSERT_TRUE(PumpUntil(3));
    EXPECT_TRUE(calls_[2].arrived);
    EXPECT_EQ(calls_[2].device.serial, u"C3");
    PumpFor(200ms);
    EXPECT_EQ(calls_.size(), 3u) << "each change once";
}

TEST_F(Watcher, ADeviceThatDoesNotAnswerIsNeverReported)
{
    auto watcher = Make();
    calls_.clear();
    // Its device stack refuses the information request.
    const unsigned silent =
        Plug({{"command", "plug"},
              {"description", "preset = \"compact\"\nserial = \"D4\"\nrefused_requests = [ 0x22E032 ]\n"}});
    Plug({{"command", "plug"}, {"preset", "compact"}, {"serial", "F6"}});
    ASSERT_TRUE(PumpUntil(1));
    PumpFor(300ms);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].device.serial, u"F6");

    nlohmann::json removed = Admin({{"command", "surprise-remove"}, {"device", silent}});
    ASSERT_TRUE(removed["ok"]) << removed;
    PumpFor(300ms);
    EXPECT_EQ(calls_.size(), 1u) << "what was never reported is not reported removed";

    // A watcher made while it is present leaves it out of its start as well.
    Plug({{"command", "plug"},
          {"description", "preset = \"compact\"\nserial = \"D4\"\nrefused_requests = [ 0x22E032 ]\n"}});
    calls_.clear();
    auto second = Make();
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[2].device.serial, u"F6");
}

TEST_F(Watcher, DestructionCallsNothingAndLaterChangesAreNotHeard)
{
    auto watcher = Make();
    watcher.reset();
    EXPECT_EQ(calls_.size(), 2u) << "no removal for the devices it knew";
    Plug({{"command", "plug"}, {"preset", "compact"}, {"serial", "C3"}});
    PumpFor(300ms);
    EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(Watcher, AHostRestartIsHeardAsRemovalsAndArrivals)
{
    auto watcher = Make();
    calls_.clear();
    machine_.RestartHost(false);
    ASSERT_TRUE(machine_.Started()) << machine_.StartError();
    ASSERT_TRUE(PumpUntil(4));
    int removals = 0;
    int arrivals = 0;
    for (const Call &call : calls_) {
        (call.arrived ? arrivals : removals) += 1;
    }
    EXPECT_EQ(removals, 2);
    EXPECT_EQ(arrivals, 2);
    EXPECT_FALSE(calls_[0].arrived) << "a known device is reported again only after its removal";
}

} // namespace
