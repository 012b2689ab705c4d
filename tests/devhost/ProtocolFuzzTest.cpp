// The client protocol fuzzed from a process of its own (devhost_protocol_fuzzer) against a real
// device host, while a well-behaved client streams on the machine's first device and keeps a
// value in the registry: the host answers every fuzzed message or drops that connection, the
// well-behaved client never sees a failure or a stalled bank counter, and once the fuzzer is
// done the host holds no more descriptors or memory than before and stops cleanly.
//
// VEXLO_PROTOCOL_FUZZ_COUNT sets the number of messages (CI's bounded run by default) and
// VEXLO_PROTOCOL_FUZZ_SEED the seed (a new one each run otherwise; the fuzzer prints it).
#include "HostProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace devhost::test {
namespace {

using std::chrono::seconds;

std::string FromEnvironment(const char *name, const std::string &fallback)
{
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::string(text) : fallback;
}

// "progress <banks> <registry round trips>"
bool ParseProgress(const std::string &line, uint64_t &banks, uint64_t &roundTrips)
{
    std::istringstream fields(line);
    std::string word;
    return fields >> word >> banks >> roundTrips && word == "progress";
}

TEST(ProtocolFuzz, TheHostAnswersEveryFuzzedMessageAndKeepsServingAWellBehavedClient)
{
    TemporaryRoot root;
    std::filesystem::path machine = std::filesystem::path(root.Path()) / "machine.toml";
    std::ofstream(machine) << "[[device]]\nserial = \"VX000001\"\n\n[[device]]\npreset = \"compact\"\nserial = "
                              "\"VX000002\"\n";
    HostProcess host(root, {"--machine", machine.string()});
    ASSERT_TRUE(host.Started()) << host.StartResult().err;

    ClientProcess steady("steady", root.Path());
    ASSERT_EQ(steady.ReadLine(), "streaming");
    uint64_t banks = 0;
    uint64_t roundTrips = 0;
    std::optional<std::string> line = steady.ReadLine();
    ASSERT_TRUE(line && ParseProgress(*line, banks, roundTrips)) << line.value_or("(nothing)");
    size_t descriptors = OpenDescriptors(host.Pid());
    size_t resident = ResidentKilobytes(host.Pid());

    std::string seed = FromEnvironment("VEXLO_PROTOCOL_FUZZ_SEED", std::to_string(std::random_device()()));
    std::string count = FromEnvironment("VEXLO_PROTOCOL_FUZZ_COUNT", "10000");
    // Bounded by the count: a long run is given the time a slow build needs for it.
    auto limit = seconds(600 + std::stoull(count) / 200);
    auto fuzzing = std::async(std::launch::async, [&] {
        return RunProgram({VEXLO_PROTOCOL_FUZZER, "--root", root.Path(), "--seed", seed, "--count", count}, limit);
    });
    // The well-behaved client reports twice a second all the while; each report must show it
    // going on, and a failure it prints ends the test. What the host holds is sampled meanwhile:
    // a connection's registrations and objects hold descriptors until it ends, never more.
    uint64_t reports = 0;
    size_t mostDescriptors = descriptors;
    size_t mostResident = resident;
    while (fuzzing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        mostDescriptors = std::max(mostDescriptors, OpenDescriptors(host.Pid()));
        mostResident = std::max(mostResident, ResidentKilobytes(host.Pid()));
        ASSERT_LE(mostDescriptors, descriptors + 256) << "the host's descriptors grow without bound";
        line = steady.ReadLine(seconds(15));
        ASSERT_TRUE(line) << "the well-behaved client went silent";
        uint64_t nowBanks = 0;
        uint64_t nowTrips = 0;
        ASSERT_TRUE(ParseProgress(*line, nowBanks, nowTrips)) << *line;
        EXPECT_GE(nowBanks, banks);
        EXPECT_GE(nowTrips, roundTrips);
        banks = nowBanks;
        roundTrips = nowTrips;
        reports++;
    }
    ProgramResult fuzzer = fuzzing.get();
    std::printf("%s", fuzzer.out.c_str());
    ASSERT_EQ(fuzzer.exitCode, 0) << fuzzer.out << fuzzer.err;
    std::printf("meanwhile the well-behaved client streamed %llu banks and made %llu registry round trips "
                "(%llu reports)\n",
                static_cast<unsigned long long>(banks), static_cast<unsigned long long>(roundTrips),
                static_cast<unsigned long long>(reports));

    // It still streams and answers once the fuzzer is gone.
    for (int i = 0; i < 2; ++i) {
        line = steady.ReadLine(seconds(15));
        ASSERT_TRUE(line && ParseProgress(*line, banks, roundTrips)) << line.value_or("(nothing)");
    }
    // What the fuzzer's connections held is given back; the bank events it left registered on
    // the two devices keep one descriptor each until replaced.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(host.Pid()) <= descriptors + 4; }, seconds(10)))
        << OpenDescriptors(host.Pid()) << " descriptors open, " << descriptors << " before the fuzzer";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(ResidentKilobytes(host.Pid()), resident + 32 * 1024)
        << ResidentKilobytes(host.Pid()) << " kB resident, " << resident << " kB before the fuzzer";
#else
    (void)resident;
#endif
    std::printf("host: %zu descriptors before the fuzzer, at most %zu during it, %zu after; %zu kB resident before, "
                "at most %zu kB during it, %zu kB after\n",
                descriptors, mostDescriptors, OpenDescriptors(host.Pid()), resident, mostResident,
                ResidentKilobytes(host.Pid()));

    steady.Kill();
    ASSERT_TRUE(host.Terminate()) << "the host did not stop";
    std::ifstream log(host.Paths().log);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::string tail = text.substr(text.size() - std::min<size_t>(text.size(), 4000));
    EXPECT_NE(text.find("driver unloaded\ndevice host stopped\n"), std::string::npos) << tail;
    EXPECT_EQ(text.find("ERROR:"), std::string::npos) << tail;
}

} // namespace
} // namespace devhost::test
