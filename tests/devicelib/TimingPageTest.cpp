// The device host's timing pages, read from a client process as the latency benchmark reads them.
#include "HostMachine.h"

#include <DriverClient.h>
#include <devhost/TimingPageFile.h>
#include <wil/resource.h>

#include <memory>

namespace {

using devicelib::test::HostMachine;

// An auto-reset event, closed at the end of the test.
wil::UniqueObject NewEvent()
{
    return wil::UniqueObject(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

TEST(HostTimingPage, EachBankOfAStreamIsInTheDevicesPageWhichOnlyARunningHostHandsOut)
{
    std::unique_ptr<devhost::HostPaths> paths;
    unsigned slot = 0;
    {
        HostMachine machine("[[device]]\npreset = \"full\"\nserial = \"VX1\"\n");
        ASSERT_TRUE(machine.Started()) << machine.StartError();
        nlohmann::json devices = machine.Host().Admin({"devices"});
        ASSERT_EQ(devices["devices"].size(), 1u) << devices.dump();
        ASSERT_TRUE(devices["devices"][0].value("timingPage", false)) << "the device list offers no timing page";
        slot = devices["devices"][0]["slot"].get<unsigned>();
        paths = std::make_unique<devhost::HostPaths>(machine.Host().Paths());
        std::string error;
        std::unique_ptr<devhost::TimingPageFile> file = devhost::TimingPageFile::Open(*paths, slot, error);
        ASSERT_NE(file, nullptr) << error;
        EXPECT_EQ(file->WritablePage(), nullptr) << "a reader's mapping is read-only";
        const hardware::TimingPage &page = file->Page();

        DeviceHandle device = OpenDeviceHandle(HostMachine::PathOf(u"VX1"));
        ASSERT_TRUE(device);
        ASSERT_TRUE(SetDeviceSettings(device.get(), {64, 64, SampleRate::Hz48000, SampleFormat::Float}));
        wil::UniqueObject even = NewEvent();
        wil::UniqueObject odd = NewEvent();
        HANDLE events[] = {even.get(), odd.get()};
        SetBufferEvents(device.get(), even.get(), odd.get());
        const uint64_t before = page.LastSequence();
        ASSERT_TRUE(StartStreaming(device.get()));
        for (int bank = 0; bank < 8; ++bank) {
            ASSERT_LT(WaitForMultipleObjects(2, events, FALSE, 2000), WAIT_OBJECT_0 + 2) << "bank " << bank;
        }
        StopStreaming(device.get());
        SetBufferEvents(device.get(), nullptr, nullptr);

        hardware::TimingStream stream = page.Stream();
        EXPECT_GE(stream.stream, 1u);
        EXPECT_EQ(stream.rate, 48000u);
        EXPECT_EQ(stream.frames, 64u);
        ASSERT_GE(page.LastSequence(), before + 8);
        hardware::BankTiming previous{};
        ASSERT_TRUE(page.Read(before + 1, previous));
        for (uint64_t sequence = before + 2; sequence <= before + 8; ++sequence) {
            hardware::BankTiming timing{};
            ASSERT_TRUE(page.Read(sequence, timing)) << sequence;
            EXPECT_EQ(timing.stream, stream.stream);
            EXPECT_EQ(timing.counter, (previous.counter + timing.advanced) & 0xFF) << sequence;
            EXPECT_GT(timing.deadlineNs, previous.deadlineNs) << sequence;
            EXPECT_LE(timing.deadlineNs, timing.raisedNs) << sequence;
            previous = timing;
        }
    }
    std::string error;
    EXPECT_EQ(devhost::TimingPageFile::Open(*paths, slot, error), nullptr) << "a stopped host handed out a page";
    EXPECT_NE(error.find("no device host answers"), std::string::npos) << error;
}

} // namespace
