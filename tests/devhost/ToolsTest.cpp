// The tools people watch a device with, when its device host is killed under them: each says
// that the host has gone and ends with a failure, instead of going on as if nothing happened.
#include "HostProcess.h"

#include <gtest/gtest.h>

namespace devhost::test {
namespace {

using std::chrono::seconds;

// `command` in a shell, its standard error with its output and its exit code as the last line.
std::vector<std::string> Merged(const std::string &command)
{
    return {"/bin/sh", "-c", command + " 2>&1; echo \"exit $?\""};
}

// Lines of `tool` until its exit, which must come within `limit`; the exit line last.
std::vector<std::string> LinesToTheEnd(ClientProcess &tool, std::chrono::milliseconds limit)
{
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<std::string> line = tool.ReadLine(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) {
            break;
        }
        lines.push_back(*line);
        if (line->rfind("exit ", 0) == 0) {
            break;
        }
    }
    return lines;
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(ToolsOfAKilledHost, TheWatchSaysTheHostHasGoneAndFails)
{
    TemporaryRoot root;
    HostProcess host(root);
    ASSERT_TRUE(host.Started()) << host.StartResult().err;
    ClientProcess watch(Merged("VEXLO_MACHINE_ROOT=" + root.Path() + " " + VEXLO_DEVICES_TOOL +
                               " watch --interval-ms 50 --seconds 30"));
    std::optional<std::string> line;
    while ((line = watch.ReadLine()) && line->rfind("time_s", 0) != 0) {}
    ASSERT_TRUE(line) << "the watch printed no header";
    ASSERT_TRUE(watch.ReadLine()) << "nor a reading";
    host.Kill();
    std::vector<std::string> lines = LinesToTheEnd(watch, seconds(10));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "exit 1") << Joined(lines);
    EXPECT_NE(Joined(lines).find("the device host serving this machine has gone"), std::string::npos) << Joined(lines);
}

TEST(ToolsOfAKilledHost, TheLatencyBenchmarkSaysTheHostHasGoneAndFails)
{
    TemporaryRoot root;
    HostProcess host(root);
    ASSERT_TRUE(host.Started()) << host.StartResult().err;
    ClientProcess latency(Merged(std::string(VEXLO_LATENCY_TOOL) + " --root " + root.Path() +
                                 " --rate 48000 --frames 256 --channels 64 --seconds 30"));
    std::optional<std::string> line;
    while ((line = latency.ReadLine()) && line->find(" banks, worst ") == std::string::npos) {}
    ASSERT_TRUE(line) << "the benchmark showed no progress";
    host.Kill();
    std::vector<std::string> lines = LinesToTheEnd(latency, seconds(20));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "exit 1") << Joined(lines);
    EXPECT_NE(Joined(lines).find("failed: no bank event for 2 s: the device host has gone"), std::string::npos)
        << Joined(lines);
}

} // namespace
} // namespace devhost::test
