// The device host's client protocol fuzzed from a client process of its own:
//
//   devhost_protocol_fuzzer --root DIR [--seed N] [--count N]
//
// connects to the host serving DIR, whose machine has two devices (the first for a well-behaved
// client that streams meanwhile, the second the fuzzer's own), and sends `count` fuzzed messages
// on one connection after another: malformed, truncated and oversized frames, requests of every
// type with fields at their edges and descriptors of every kind, handles that are closed or made
// up, requests after their handle's close, wrong answers to the callbacks of a pending request,
// and processes that go away in the middle. After each message a well-formed request must be
// answered (or the connection have been closed by the host) within a limit. It prints the seed
// first and what it did at the end; it exits 1 with the finding when the host hung or answered
// with a frame that does not parse, and 2 when it could not start.
#include "Descriptors.h"
#include "FuzzConnection.h"
#include "HostProcess.h"

#include <devhost/Client.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace devhost;

struct Options {
    std::string root;
    uint64_t seed = 0;
    uint64_t count = 10000;
};

bool Parse(int argc, char **argv, Options &options)
{
    options.seed = std::random_device()();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--root") {
            options.root = value;
        } else if (name == "--seed") {
            options.seed = std::strtoull(value.c_str(), nullptr, 0);
        } else if (name == "--count") {
            options.count = std::strtoull(value.c_str(), nullptr, 0);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !options.root.empty();
}

// The two devices' interface paths, in plug order.
std::optional<fuzz::Targets> FindTargets(const HostPaths &paths, std::string &error)
{
    std::optional<Client> client = Client::Connect(paths, error);
    if (!client) {
        return std::nullopt;
    }
    auto interfaces = client->EnumerateInterfaces(test::kAudioInterface);
    if (!interfaces || interfaces->size() < 2) {
        error = "the machine needs two devices, the first for the well-behaved client and the second for the fuzzer";
        return std::nullopt;
    }
    return fuzz::Targets{(*interfaces)[0], (*interfaces)[1]};
}

// A new connection; the host must take one within the answer limit.
Channel Connect(const HostPaths &paths)
{
    auto deadline = std::chrono::steady_clock::now() + fuzz::FuzzConnection::kAnswerLimit;
    std::string error;
    for (;;) {
        std::optional<Channel> channel = Channel::Connect(paths.clientSocket.string(), error);
        if (channel) {
            return std::move(*channel);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw fuzz::Finding("the host stopped taking connections: " + error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: devhost_protocol_fuzzer --root DIR [--seed N] [--count N]\n");
        return 2;
    }
    std::printf("seed %llu, %llu messages\n", static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(options.count));
    std::fflush(stdout);
    HostPaths paths(options.root);
    std::string error;
    std::optional<fuzz::Targets> targets = FindTargets(paths, error);
    if (!targets) {
        std::fprintf(stderr, "devhost_protocol_fuzzer: %s\n", error.c_str());
        return 2;
    }
    fuzz::Random random(options.seed);
    fuzz::Descriptors descriptors;
    fuzz::Tally tally;
    try {
        while (tally.messages < options.count) {
            fuzz::FuzzConnection connection(Connect(paths), random, descriptors, tally, *targets);
            for (uint32_t steps = 1 + random.Below(80); steps > 0 && tally.messages < options.count; --steps) {
                if (!connection.Step()) {
                    break;
                }
            }
        }
    } catch (const fuzz::Finding &finding) {
        std::printf("finding (seed %llu, after %llu messages): %s\n", static_cast<unsigned long long>(options.seed),
                    static_cast<unsigned long long>(tally.messages), finding.what());
        return 1;
    }
    std::printf(
        "%llu fuzzed messages on %llu connections, %llu checks that the host still answered: %llu refused "
        "with an error, %llu other replies, %llu callbacks served (%llu answered wrongly on purpose), %llu "
        "connections closed by the host, %llu by the fuzzer in the middle of a request, %llu frames too "
        "long for the socket; the host answered every one\n",
        static_cast<unsigned long long>(tally.messages), static_cast<unsigned long long>(tally.connections),
        static_cast<unsigned long long>(tally.pings), static_cast<unsigned long long>(tally.errors),
        static_cast<unsigned long long>(tally.replies), static_cast<unsigned long long>(tally.callbacks),
        static_cast<unsigned long long>(tally.wrongAnswers), static_cast<unsigned long long>(tally.droppedByHost),
        static_cast<unsigned long long>(tally.droppedByFuzzer), static_cast<unsigned long long>(tally.refusedBySocket));
    return 0;
}
