#include "Peer.h"

#include "Clocks.h"
#include "Floor.h"
#include "Pattern.h"
#include "ProcessCpu.h"

#include <jack/jack.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace latency {

namespace {

// The first periods warm caches and fault pages in, as the stream's warm-up does.
constexpr std::chrono::milliseconds kWarmUp{250};
constexpr std::chrono::seconds kServerStart{10};
// The server's clock thread at the device clock's priority; its clients run one below.
constexpr const char *kServerPriority = "75";

bool OnPath(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string LastLines(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    std::string last;
    while (std::getline(file, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

// jackd, started for one cell and stopped with it.
class Server {
public:
    Server(const PeerSettings &settings, std::string &error)
        : name_("vexlo-peer-" + std::to_string(::getpid())),
          log_((std::filesystem::temp_directory_path() / (name_ + ".log")).string())
    {
        const std::string rate = std::to_string(settings.rate);
        const std::string frames = std::to_string(settings.frames);
        const std::string channels = std::to_string(settings.channels);
        // Short options: jackd takes its backend's only so.
        std::vector<std::string> arguments{"jackd", "-n",   name_, "-R",     "-P", kServerPriority,
                                           "-p",    "4096", "-d",  "dummy",  "-r", rate,
                                           "-p",    frames, "-C",  channels, "-P", channels};
        std::vector<char *> argv;
        for (std::string &argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // No desktop session to ask for the sound card: the dummy backend has none.
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        const int spawned = posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            error = std::string("jackd could not be started: ") + std::strerror(spawned);
            pid_ = -1;
        }
    }

    ~Server()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int tries = 0; tries < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    pid_t Pid() const { return pid_; }
    const std::string &Name() const { return name_; }
    bool Exited() const { return pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0; }
    std::string Log() const { return LastLines(log_); }

private:
    std::string name_;
    std::string log_;
    pid_t pid_ = -1;
};

// One process callback: its period (the server's frame time over the period), when it woke and
// when its work was done, and the xruns the server had reported by then.
struct Cycle {
    uint64_t period;
    int64_t wokeNs;
    int64_t doneNs;
    uint64_t xruns;
};

// What the client's process callback shares with the thread that runs the peer.
struct Client {
    jack_client_t *client = nullptr;
    std::vector<jack_port_t *> inputs;
    std::vector<jack_port_t *> outputs;
    std::vector<Cycle> cycles; // room taken beforehand
    size_t count = 0;
    int64_t measureFrom = 0; // CLOCK_MONOTONIC, ns
    int64_t measureUntil = 0;
    bool measuring = false;
    uint64_t cycle = 0;
    std::atomic<uint64_t> xruns{0};
    int64_t cpuAtStart = 0;
    int64_t cpuAtEnd = 0;
    int64_t audioFrom = 0; // ns
    int64_t audioUntil = 0;
    std::atomic<bool> realTime{false};
    std::atomic<bool> finished{false};
    uint64_t unexpectedInput = 0; // periods whose capture was not the dummy's silence
};

int Process(jack_nframes_t frames, void *argument)
{
    Client &c = *static_cast<Client *>(argument);
    const int64_t woke = Now();
    const jack_nframes_t frameTime = jack_last_frame_time(c.client);
    if (!c.measuring && woke >= c.measureFrom && !c.finished.load(std::memory_order_relaxed)) {
        c.measuring = true;
        c.cpuAtStart = ThreadCpu();
        c.audioFrom = woke;
        sched_param parameters{};
        int policy = 0;
        c.realTime.store(pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 && policy == SCHED_FIFO);
    }
    // The same work as the streaming thread's: every input channel checked, every output written.
    bool silent = true;
    for (jack_port_t *port : c.inputs) {
        const auto *samples = static_cast<const uint32_t *>(jack_port_get_buffer(port, frames));
        uint32_t any = 0;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            any |= samples[i];
        }
        silent = silent && any == 0;
    }
    uint32_t channel = 0;
    for (jack_port_t *port : c.outputs) {
        WritePattern(static_cast<uint32_t *>(jack_port_get_buffer(port, frames)), frames, c.cycle, channel++);
    }
    ++c.cycle;
    if (c.measuring) {
        c.unexpectedInput += silent ? 0 : 1;
        if (c.count < c.cycles.size()) {
            c.cycles[c.count++] = {frameTime / frames, woke, Now(), c.xruns.load(std::memory_order_relaxed)};
        }
        c.cpuAtEnd = ThreadCpu();
        c.audioUntil = woke;
        if (woke >= c.measureUntil) {
            c.measuring = false;
            c.finished.store(true, std::memory_order_release);
        }
    }
    return 0;
}

int XRun(void *argument)
{
    Client &c = *static_cast<Client *>(argument);
    if (c.measuring) {
        c.xruns.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

// The dummy backend's deadlines, which jack does not publish: it sleeps to a start plus whole
// periods, and starts again from the moment of an xrun.
// So in each stretch between xruns the deadlines are placed where its earliest wake-up allows:
// its figures err on its good side by that wake-up's own latency, a few microseconds.
void Deadlines(const std::vector<Cycle> &cycles, const PeerSettings &settings, PeerResult &result)
{
    const DeadlineGrid periods{0, settings.rate, settings.frames};
    result.latencies.reserve(cycles.size() + cycles.size() / 8);
    for (size_t first = 0; first < cycles.size();) {
        size_t end = first;
        int64_t anchor = INT64_MAX;
        while (end < cycles.size() && cycles[end].xruns == cycles[first].xruns) {
            anchor = std::min(anchor, cycles[end].wokeNs - periods.Deadline(cycles[end].period - cycles[first].period));
            ++end;
        }
        for (size_t i = first; i < end; ++i) {
            const auto deadline = [&](uint64_t p) { return anchor + periods.Deadline(p - cycles[first].period); };
            // Periods that passed with no cycle of their own, oldest first, then this one.
            const uint64_t from = i > first ? cycles[i - 1].period + 1 : cycles[i].period;
            for (uint64_t p = from; p <= cycles[i].period; ++p) {
                result.latencies.push_back(cycles[i].wokeNs - deadline(p));
                result.lateCycles += p < cycles[i].period ? 1 : 0;
            }
            result.lateCycles += cycles[i].doneNs > deadline(cycles[i].period + 1) ? 1 : 0;
        }
        first = end;
    }
    result.periods = result.latencies.size();
}

} // namespace

PeerResult RunJackPeer(const PeerSettings &settings)
{
    PeerResult result;
    result.name = "jackd dummy";
    if (!OnPath("jackd")) {
        result.skipped = "jackd is not installed (apt-get install jackd2); the peer is skipped";
        return result;
    }
    std::string error;
    Server server(settings, error);
    if (!error.empty()) {
        result.skipped = error;
        return result;
    }
    // libjack reports every failed attempt while the server starts; the outcome is said below.
    jack_set_error_function([](const char *) {});
    jack_set_info_function([](const char *) {});
    Client c;
    const auto giveUp = std::chrono::steady_clock::now() + kServerStart;
    while (c.client == nullptr) {
        jack_status_t status{};
        c.client =
            jack_client_open("vexlo-peer-client", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                             &status, server.Name().c_str());
        if (c.client != nullptr) {
            break;
        }
        if (server.Exited() || std::chrono::steady_clock::now() > giveUp) {
            result.skipped = "jackd did not start: " + server.Log();
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    struct Closer {
        jack_client_t *client;
        ~Closer() { jack_client_close(client); }
    } closer{c.client};
    if (jack_get_sample_rate(c.client) != settings.rate || jack_get_buffer_size(c.client) != settings.frames) {
        result.skipped = "jackd runs at another rate or period than asked for";
        return result;
    }
    for (uint32_t channel = 0; channel < settings.channels; ++channel) {
        const std::string number = std::to_string(channel + 1);
        c.inputs.push_back(
            jack_port_register(c.client, ("in_" + number).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        c.outputs.push_back(
            jack_port_register(c.client, ("out_" + number).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        if (c.inputs.back() == nullptr || c.outputs.back() == nullptr) {
            result.skipped = "jackd refused port " + number;
            return result;
        }
    }
    const uint64_t periods = static_cast<uint64_t>(settings.rate) / settings.frames *
                             static_cast<uint64_t>(settings.duration.count()) / 1000;
    c.cycles.assign(periods + periods / 8 + 64, Cycle{});
    jack_set_process_callback(c.client, Process, &c);
    jack_set_xrun_callback(c.client, XRun, &c);
    // Measured from a moment the main thread sets once every port is connected.
    c.measureFrom = INT64_MAX;
    if (jack_activate(c.client) != 0) {
        result.skipped = "jackd did not activate the peer's client";
        return result;
    }
    for (uint32_t channel = 0; channel < settings.channels; ++channel) {
        const std::string number = std::to_string(channel + 1);
        if (jack_connect(c.client, ("system:capture_" + number).c_str(), jack_port_name(c.inputs[channel])) != 0 ||
            jack_connect(c.client, jack_port_name(c.outputs[channel]), ("system:playback_" + number).c_str()) != 0) {
            result.skipped = "jackd did not connect channel " + number;
            return result;
        }
    }
    const std::optional<ProcessCpu> serverBefore = ProcessCpuNanoseconds(server.Pid(), {});
    const int64_t start = Now() + kWarmUp.count() * 1'000'000;
    c.measureUntil = start + settings.duration.count() * 1'000'000;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    c.measureFrom = start;
    const int64_t wallFrom = Now();
    while (!c.finished.load(std::memory_order_acquire)) {
        if (server.Exited()) {
            result.skipped = "jackd ended during the run: " + server.Log();
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::optional<ProcessCpu> serverAfter = ProcessCpuNanoseconds(server.Pid(), {});
    const int64_t wall = Now() - wallFrom;
    jack_deactivate(c.client);

    result.ran = true;
    c.cycles.resize(c.count);
    Deadlines(c.cycles, settings, result);
    result.xruns = c.xruns.load();
    result.realTime = c.realTime.load();
    result.unexpectedInput = c.unexpectedInput;
    const double audio = static_cast<double>(c.audioUntil - c.audioFrom);
    result.clientCpu = audio > 0 ? static_cast<double>(c.cpuAtEnd - c.cpuAtStart) / audio : 0;
    if (serverBefore && serverAfter && wall > 0) {
        // Its process includes this client's thread's share only in this process, not there.
        result.serverCpu = static_cast<double>(serverAfter->total - serverBefore->total) / static_cast<double>(wall);
    }
    return result;
}

} // namespace latency
