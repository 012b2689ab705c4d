// The device host against clients that take more than their share: floods of idle connections,
// a descriptor table filled to its end, clients that send and never read, and the descriptors
// of whoever starts it. Each time the extra connections are refused with the reason, the
// clients already served go on, and SIGTERM still stops the host.
#include "HostProcess.h"

#include <devhost/AdminClient.h>
#include <devhost/SystemClient.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace devhost::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string LogOf(const HostProcess &host)
{
    std::ifstream log(host.Paths().log);
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
}

// The client connections the host says it serves at most, in all and per process.
std::pair<size_t, size_t> ClientLimits(const HostProcess &host)
{
    std::string log = LogOf(host);
    size_t at = log.find("at most ");
    size_t most = 0;
    size_t perProcess = 0;
    if (at == std::string::npos ||
        std::sscanf(log.c_str() + at, "at most %zu client connections (%zu per process)", &most, &perProcess) != 2) {
        ADD_FAILURE() << "the log names no connection limits:\n" << log;
        return {0, 0};
    }
    return {most, perProcess};
}

// The CPU time the process has used, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            user = std::stoull(field);
        } else if (index == 15) {
            system = std::stoull(field);
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t Threads(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoul(line.substr(8));
        }
    }
    return 0;
}

// A client connection made from this process. Its calls fail after 20 s without an answer, so
// that a host that never takes the connection fails the test instead of hanging it.
Client Connected(const HostProcess &host)
{
    std::string error;
    std::optional<Channel> channel = Channel::Connect(host.Paths().clientSocket.string(), error);
    if (!channel) {
        throw std::runtime_error(error);
    }
    timeval limit{20, 0};
    ::setsockopt(channel->Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return Client::Adopt(std::move(*channel));
}

// "progress <banks> <registry round trips>" from the steady client, which it prints twice a second.
std::pair<uint64_t, uint64_t> Progress(ClientProcess &steady)
{
    std::optional<std::string> line = steady.ReadLine(seconds(15));
    std::istringstream fields(line.value_or(""));
    std::string word;
    uint64_t banks = 0;
    uint64_t trips = 0;
    EXPECT_TRUE(fields >> word >> banks >> trips && word == "progress")
        << line.value_or("(the steady client is silent)");
    return {banks, trips};
}

TEST(ConnectionLimits, AFloodOfIdleConnectionsIsRefusedWhileTheClientsAlreadyServedGoOn)
{
    TemporaryRoot root;
    HostProcess host(root, {}, Launch{std::nullopt, 256});
    ASSERT_TRUE(host.Started()) << host.StartResult().err;
    auto [most, perProcess] = ClientLimits(host);
    ASSERT_GT(most, 2u);
    ASSERT_LT(most, 256u) << "the limits do not fit the host's 256 descriptors";

    ClientProcess steady("steady", root.Path());
    ASSERT_EQ(steady.ReadLine(), "streaming");
    const uint64_t banks = Progress(steady).first;

    // 300 connections from this process, held: it is served its share and told so for the rest.
    std::vector<Client> flood;
    size_t served = 0;
    for (int i = 0; i < 300; ++i) {
        flood.push_back(Connected(host));
        if (flood.back().EnumerateInterfaces(kAudioInterface)) {
            ++served;
            continue;
        }
        EXPECT_EQ(flood.back().LastErrorReason(), protocol::ErrorReason::ConnectionLimit) << flood.back().LastError();
        EXPECT_NE(flood.back().LastError().find("the most one process may have"), std::string::npos)
            << flood.back().LastError();
    }
    EXPECT_EQ(served, perProcess);
    // Another process floods on: it gets what is left of the total (the steady client has two).
    ClientProcess other("flood", root.Path());
    std::optional<std::string> outcome = other.ReadLine(seconds(30));
    EXPECT_EQ(outcome.value_or("").rfind("served " + std::to_string(most - 2 - perProcess) + " refused: ", 0), 0u)
        << outcome.value_or("(nothing)");
    EXPECT_NE(outcome.value_or("").find("serves " + std::to_string(most) + " client connections, the most it serves"),
              std::string::npos)
        << outcome.value_or("(nothing)");

    // Meanwhile: the stream and the registry go on, the administrator is answered, and the host
    // neither spins nor holds more than its limits allow.
    double cpu = CpuSeconds(host.Pid());
    std::pair<uint64_t, uint64_t> later = Progress(steady);
    std::pair<uint64_t, uint64_t> last = Progress(steady);
    EXPECT_GT(later.first, banks) << "the stream stalled";
    EXPECT_GT(last.second, later.second) << "the registry stalled";
    json status = host.Call({{"command", "status"}});
    EXPECT_TRUE(status.value("ok", false)) << status.dump();
    EXPECT_LT(CpuSeconds(host.Pid()) - cpu, 0.5) << "the host spent most of a second of CPU on a held flood";
    EXPECT_LE(Threads(host.Pid()), 2 * most + 32);
    EXPECT_LT(OpenDescriptors(host.Pid()), 256u);

    std::printf("a host of 256 descriptors serving %zu client connections (%zu per process) refused %zu of 300 from "
                "one process and the rest of another's; meanwhile %zu threads, %zu descriptors, %.3f s of CPU over "
                "the steady client's two reports\n",
                most, perProcess, 300 - served, Threads(host.Pid()), OpenDescriptors(host.Pid()),
                CpuSeconds(host.Pid()) - cpu);

    // Once the flood goes, new clients are served again.
    flood.clear();
    other.Kill();
    EXPECT_TRUE(WaitUntil([&] { return Connected(host).EnumerateInterfaces(kAudioInterface).has_value(); }));
    EXPECT_NE(LogOf(host).find("refused a client connection of process " + std::to_string(::getpid()) +
                               ": its limit of " + std::to_string(perProcess) + " connections"),
              std::string::npos);
    EXPECT_TRUE(WaitUntil([&] {
        return LogOf(host).find("more connections refused within a second") != std::string::npos;
    })) << "the log never counted the refusals after the first";
    steady.Kill();
    EXPECT_TRUE(host.Terminate());
}

TEST(ConnectionLimits, OneProcessGetsItsShareAndOtherProcessesAreStillServed)
{
    TemporaryRoot root;
    HostProcess host(root);
    ASSERT_TRUE(host.Started()) << host.StartResult().err;
    auto [most, perProcess] = ClientLimits(host);
    ASSERT_EQ(perProcess, 64u);

    std::vector<Client> mine;
    for (size_t i = 0; i < perProcess; ++i) {
        mine.push_back(Connected(host));
        ASSERT_TRUE(mine.back().EnumerateInterfaces(kAudioInterface)) << i << ": " << mine.back().LastError();
    }
    Client extra = Connected(host);
    EXPECT_FALSE(extra.EnumerateInterfaces(kAudioInterface));
    EXPECT_EQ(extra.LastErrorReason(), protocol::ErrorReason::ConnectionLimit);
    EXPECT_NE(extra.LastError().find("process " + std::to_string(::getpid()) + " already has 64 client connections"),
              std::string::npos)
        << extra.LastError();
    ClientProcess other("hold", root.Path());
    EXPECT_EQ(other.ReadLine(), "holding") << "another process was refused";

    // Administration connections have a share of their own, and another process still gets one.
    std::vector<Channel> idle;
    std::string error;
    for (int i = 0; i < 8; ++i) {
        std::optional<Channel> channel = Channel::Connect(host.Paths().adminSocket.string(), error);
        ASSERT_TRUE(channel) << error;
        idle.push_back(std::move(*channel));
    }
    EXPECT_FALSE(AdminCall(host.Paths(), json{{"command", "status"}}.dump(), error));
    EXPECT_NE(error.find("administration connections"), std::string::npos) << error;
    ProgramResult status = host.Cli({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    (void)most;
}

TEST(ConnectionLimits, OutOfDescriptorsTheHostRefusesWithoutSpinningAndRecovers)
{
    TemporaryRoot root;
    HostProcess host(root, {}, Launch{std::nullopt, 256});
    ASSERT_TRUE(host.Started()) << host.StartResult().err;

    // Unnamed events hold a descriptor each in the host, until its table is full.
    SystemClient system(host.Paths());
    std::vector<uint64_t> events;
    for (int i = 0; i < 400; ++i) {
        SystemClient::ObjectOpened event = system.CreateEvent(u"", false, false);
        if (event.status != protocol::SystemStatus::Ok) {
            EXPECT_EQ(event.status, protocol::SystemStatus::OutOfResources);
            break;
        }
        events.push_back(event.handle);
    }
    ASSERT_GT(events.size(), 100u);
    ASSERT_LT(events.size(), 400u) << "the host's descriptors never ran out";

    double cpu = CpuSeconds(host.Pid());
    for (int i = 0; i < 20; ++i) {
        Client refused = Connected(host);
        EXPECT_FALSE(refused.EnumerateInterfaces(kAudioInterface));
        EXPECT_EQ(refused.LastErrorReason(), protocol::ErrorReason::ConnectionLimit);
        EXPECT_NE(refused.LastError().find("has run out of file descriptors"), std::string::npos)
            << refused.LastError();
    }
    // Full as it is, the host waits without spinning; the descriptor it keeps in reserve was
    // enough to tell each client, so it never had to leave connections waiting.
    std::this_thread::sleep_for(seconds(1));
    EXPECT_LT(CpuSeconds(host.Pid()) - cpu, 0.3) << "the host spins while out of descriptors";
    EXPECT_EQ(LogOf(host).find("taking no connections"), std::string::npos) << LogOf(host);

    for (uint64_t event : events) {
        system.CloseObject(event);
    }
    EXPECT_TRUE(WaitUntil([&] { return Connected(host).EnumerateInterfaces(kAudioInterface).has_value(); }))
        << "the host serves no client once descriptors are free again";
    EXPECT_TRUE(host.Terminate());
}

// Sends `type` requests on `channel` and reads none, until the host takes no more: how many
// went, or nothing when the host went on taking them all along.
std::optional<size_t> FloodWithoutReading(Channel &channel, protocol::MessageType type,
                                          const std::vector<uint8_t> &body)
{
    for (size_t sent = 0; sent < 100000;) {
        SendResult result = channel.TrySend(type, static_cast<uint32_t>(sent + 1), body);
        if (result == SendResult::Sent) {
            ++sent;
            continue;
        }
        // The queue is full: the host has stopped reading when no room comes for a while.
        pollfd room{channel.Fd(), POLLOUT, 0};
        if (result == SendResult::Failed || ::poll(&room, 1, 200) == 0) {
            return sent;
        }
    }
    return std::nullopt;
}

TEST(ClientsThatDoNotRead, HoldUpNobodyAndTheHostStillStopsOnSigterm)
{
    struct Case {
        const char *what;
        bool admin;
    };
    for (const Case &reader : {Case{"an administrator", true}, Case{"a client subscribed to arrivals", false}}) {
        TemporaryRoot root;
        HostProcess host(root);
        ASSERT_TRUE(host.Started()) << host.StartResult().err;
        std::string error;
        std::optional<Channel> channel =
            Channel::Connect((reader.admin ? host.Paths().adminSocket : host.Paths().clientSocket).string(), error);
        ASSERT_TRUE(channel) << error;
        std::optional<Client> subscriber;
        std::optional<size_t> sent;
        if (reader.admin) {
            std::string request = json{{"command", "status"}}.dump();
            sent = FloodWithoutReading(*channel, protocol::MessageType::Admin,
                                       std::vector<uint8_t>(request.begin(), request.end()));
        } else {
            subscriber.emplace(Client::Adopt(std::move(*channel)));
            ASSERT_TRUE(subscriber->Subscribe(kAudioInterface)) << subscriber->LastError();
            sent = FloodWithoutReading(subscriber->RawChannel(), protocol::MessageType::EnumerateInterfaces,
                                       BodyWriter().Add(protocol::InterfaceClass{kAudioInterface}).Take());
        }
        ASSERT_TRUE(sent) << reader.what << ": the host read on although no reply was read";
        EXPECT_GT(*sent, 100u) << reader.what;

        // Everyone else is served: the administrator, a device plugged in (which tells the
        // subscriber that does not read), another client.
        json status = host.Call({{"command", "status"}});
        EXPECT_TRUE(status.value("ok", false)) << reader.what << ": " << status.dump();
        json plugged = host.Admin({"plug", "--preset", "compact", "--serial", "VX000002"});
        EXPECT_TRUE(plugged.value("ok", false)) << reader.what << ": " << plugged.dump();
        Client other = Connected(host);
        auto interfaces = other.EnumerateInterfaces(kAudioInterface);
        ASSERT_TRUE(interfaces) << reader.what << ": " << other.LastError();
        EXPECT_EQ(interfaces->size(), 2u);

        // SIGTERM stops the host while the connection stays open and unread.
        EXPECT_TRUE(host.Terminate()) << reader.what << ": the host did not stop";
        EXPECT_NE(LogOf(host).find("device host stopped\n"), std::string::npos) << reader.what;
    }
}

TEST(StartInTheBackground, LeavesNoneOfItsCallersDescriptorsToTheHost)
{
    TemporaryRoot root;
    // As `( vexlo-devhost start 3>&1 >/dev/null ) | cat` does: a pipe to a reader as descriptor 3.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    pid_t start = ::fork();
    if (start == 0) {
        ::dup2(pipe[1], 3);
        ::fcntl(3, F_SETFD, 0);
        int nothing = ::open("/dev/null", O_WRONLY);
        ::dup2(nothing, STDOUT_FILENO);
        ::execl(VEXLO_DEVHOST_PROGRAM, VEXLO_DEVHOST_PROGRAM, "--root", root.Path().c_str(), "start", nullptr);
        ::_exit(127);
    }
    ::close(pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(start, &status, 0), start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The reader sees the end of its pipe once start has returned: the host holds none of it.
    pollfd end{pipe[0], POLLIN, 0};
    bool ended = ::poll(&end, 1, 8000) == 1 && ::read(pipe[0], &status, 1) == 0;
    EXPECT_TRUE(ended) << "the background host keeps its caller's pipe open";
    struct stat piped {};
    ::fstat(pipe[0], &piped);
    ::close(pipe[0]);

    pid_t host = 0;
    std::ifstream(HostPaths(root.Path()).lock) >> host;
    ASSERT_GT(host, 0);
    const std::string inherited = "pipe:[" + std::to_string(piped.st_ino) + "]";
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(host) + "/fd")) {
        std::error_code ignored;
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), ignored).string(), inherited) << entry.path();
    }
    EXPECT_EQ(RunProgram({VEXLO_DEVHOST_PROGRAM, "--root", root.Path(), "stop"}).exitCode, 0);
}

} // namespace
} // namespace devhost::test
