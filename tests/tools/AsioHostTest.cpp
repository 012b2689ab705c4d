// vexlo-asiohost as a person runs it: a separate process that finds the registered plug-in in a
// real device host's registry, creates it through COM and streams through the device in
// loopback; and the clear refusals of a driver that is not there, cannot be made or will not
// start.
#include "../devicelib/HostMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using devhost::test::ProgramResult;
using devhost::test::RunProgram;

const std::string kPlugin = VEXLO_ASIO_PLUGIN;

ProgramResult Host(std::vector<std::string> arguments, std::chrono::seconds limit = std::chrono::seconds(120))
{
    arguments.insert(arguments.begin(), VEXLO_ASIOHOST);
    return RunProgram(arguments, limit);
}

ProgramResult Regsvr(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), VEXLO_REGSVR);
    return RunProgram(arguments, std::chrono::seconds(30));
}

class AsioHost : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machine_.Started()) << machine_.StartError();
        ASSERT_EQ(Regsvr({"-s", kPlugin}).exitCode, 0);
    }

    // 256 channels at every rate, so that the short periods stream every channel too.
    devicelib::test::HostMachine machine_{
        "[[device]]\npreset = \"full\"\nchannels = [ { rate = 44100, count = 256 }, { rate = 48000, count = 256 }, "
        "{ rate = 88200, count = 256 }, { rate = 96000, count = 256 }, { rate = 176400, count = 256 }, "
        "{ rate = 192000, count = 256 }, { rate = 352800, count = 256 }, { rate = 384000, count = 256 } ]\n"};
};

TEST_F(AsioHost, ListsAndDescribesTheRegisteredDriver)
{
    ProgramResult list = Host({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "Vexlo Thunderbolt ASIO\n  description  Vexlo Thunderbolt ASIO\n"
                        "  class        {7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}\n");
    ProgramResult info = Host({"info"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    for (const char *line : {"Driver            Vexlo Thunderbolt ASIO, version 1", "Channels          256 in, 256 out",
                             "Buffer sizes      32 to 2048, preferred 1024",
                             "Rates it can run  44100 48000 88200 96000 176400 192000 352800 384000",
                             "Inputs  0-255  Thunderbolt input, 32-bit float"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << "\nin:\n" << info.out;
    }
}

TEST_F(AsioHost, LoopbackIsSampleExactOnEveryChannel)
{
    struct Case {
        const char *rate;
        const char *frames;
    };
    for (const Case c : {Case{"48000", "32"}, Case{"192000", "256"}}) {
        ProgramResult run = Host(
            {"loopback", "--rate", c.rate, "--buffer", c.frames, "--channels", "256", "--seconds", "1", "--quiet"});
        EXPECT_EQ(run.exitCode, 0) << c.rate << "/" << c.frames << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("Loopback sample-exact on all 256 channels"), std::string::npos) << run.out;
    }
}

TEST_F(AsioHost, PlaysRecordsAndConvertsFilesAndARecordedToneNullsAgainstSoxsOwn)
{
    ProgramResult null = Host({"loopback", "--channels", "2", "--buffer", "256", "--seconds", "1", "--sox", "--quiet"});
    EXPECT_EQ(null.exitCode, 0) << null.out << null.err;
    EXPECT_NE(null.out.find("residual peak 0 (the recording is the tone)"), std::string::npos) << null.out;

    ProgramResult tone = Host({"play", "--tone", "1000", "--seconds", "0.5", "--channels", "2", "--quiet"});
    EXPECT_EQ(tone.exitCode, 0) << tone.err;
    const fs::path recording =
        fs::temp_directory_path() / ("vexlo-asiohost-test-" + std::to_string(::getpid()) + ".wav");
    ProgramResult record = Host({"record", recording.string(), "--seconds", "0.5", "--channels", "2", "--quiet"});
    EXPECT_EQ(record.exitCode, 0) << record.err;
    EXPECT_TRUE(fs::exists(recording));
    ProgramResult replay = Host({"play", recording.string(), "--channels", "2", "--quiet"});
    EXPECT_EQ(replay.exitCode, 0) << replay.err;
    ProgramResult wrongRate = Host({"play", recording.string(), "--rate", "96000", "--channels", "2", "--quiet"});
    EXPECT_EQ(wrongRate.exitCode, 5);
    EXPECT_NE(wrongRate.err.find("--convert"), std::string::npos) << wrongRate.err;
    EXPECT_EQ(Host({"play", recording.string(), "--rate", "96000", "--convert", "--quiet"}).exitCode, 0);
    fs::remove(recording);
}

TEST_F(AsioHost, ConformanceHoldsEveryCase)
{
    ProgramResult run = Host({"conformance", "--cycles", "100"}, std::chrono::seconds(240));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Every case held."), std::string::npos) << run.out;
}

TEST_F(AsioHost, ADriverThatIsNotThereOrCannotStartIsNamedWithItsExitCode)
{
    EXPECT_EQ(Host({"info", "--driver", "No Such Driver"}).exitCode, 2);

    // A copy of the plug-in registered, then deleted: COM cannot make it.
    const fs::path folder = fs::temp_directory_path() / ("vexlo-asiohost-copy-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path copy = folder / "Vexlo ASIO Plugin.dll";
    fs::copy_file(kPlugin, copy, fs::copy_options::overwrite_existing);
    ASSERT_EQ(Regsvr({"-s", copy.string()}).exitCode, 0);
    fs::remove_all(folder);
    ProgramResult missing = Host({"info"});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_NE(missing.err.find("module is missing"), std::string::npos) << missing.err;

    ASSERT_EQ(Regsvr({"-s", kPlugin}).exitCode, 0);
    ASSERT_TRUE(machine_.Host().Cli({"surprise-remove", "1"}).exitCode == 0);
    ProgramResult noDevice = Host({"info"});
    EXPECT_EQ(noDevice.exitCode, 4);
    EXPECT_NE(noDevice.err.find("No Vexlo Thunderbolt devices connected."), std::string::npos) << noDevice.err;

    ASSERT_EQ(Regsvr({"-u", "-s", kPlugin}).exitCode, 0);
    EXPECT_EQ(Host({"list"}).exitCode, 2) << "nothing registered";
}

} // namespace
