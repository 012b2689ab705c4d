// Concurrency stress against the driver and the simulated device in one process, built to run
// under ThreadSanitizer (a configuration of its own) as well as in the other builds: many threads
// open and close handles while one streams through its mappings, bank events are replaced while
// the DPC sets them, settings change while streaming, several handles send messages into an
// inbound FIFO the device keeps full, a handle holds waits for messages, and the device is
// surprise-removed in the middle of all of it. Every request must come back (a watchdog bounds
// the round and aborts naming what is still running), nothing may be written to the device, and
// no DMA or interrupt happen, once it is gone, and the driver must unload with the verifier clean.
//
// VEXLO_STRESS_ROUNDS and VEXLO_STRESS_MS make a longer run; each round is a fresh driver world.
#include "DriverWorld.h"
#include "MessageClient.h"
#include "ProcessMappings.h"

#include <VexloPublic.h>
#include <VexloRegisters.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr ACCESS_MASK kBankEventAccess = EVENT_MODIFY_STATE | SYNCHRONIZE;
constexpr ULONG kDataType = 5;

unsigned FromEnvironment(const char *name, unsigned fallback)
{
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

// Aborts the process, naming what did not finish, when it is not disarmed in time: a deadlock or
// a request that never completes fails loudly instead of hanging the suite.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::function<std::string()> describe)
        : describe_(std::move(describe)), thread_([this, limit] { Watch(limit); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            disarmed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    void Watch(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (!changed_.wait_for(hold, limit, [this] { return disarmed_; })) {
            std::fprintf(stderr, "watchdog: the stress round did not finish within %lld s: %s\n",
                         static_cast<long long>(limit.count()), describe_().c_str());
            std::fflush(stderr);
            std::abort();
        }
    }

    std::function<std::string()> describe_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread thread_;
};

// What the workers did, over all rounds, for the figures the run prints.
struct Counts {
    std::atomic<uint64_t> opens{0};
    std::atomic<uint64_t> refusedOpens{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> bankSignals{0};
    std::atomic<uint64_t> eventSwaps{0};
    std::atomic<uint64_t> settingsChanges{0};
    std::atomic<uint64_t> sends{0};
    std::atomic<uint64_t> sendsGivenUp{0};
    std::atomic<uint64_t> heldWaits{0};
    std::atomic<uint64_t> heldWaitsCompleted{0};
    std::atomic<uint64_t> streamRestarts{0};
    std::atomic<uint64_t> removals{0};
    std::atomic<int64_t> longestSettleMicros{0}; // from the removal to the last request then in flight
};

Counts &Totals()
{
    static Counts counts;
    return counts;
}

// A worker thread of one round: its name, its loop count (which shows that a loop begun after
// the removal has ended) and whether it has returned, for the watchdog's report.
struct Worker {
    const char *name;
    std::atomic<uint64_t> loops{0};
    std::atomic<const char *> doing{"starting"};
    std::atomic<bool> finished{false};
    std::thread thread;
};

class StressRound {
public:
    explicit StressRound(unsigned seed) : seed_(seed) {}

    void Run(std::chrono::milliseconds beforeRemoval)
    {
        ASSERT_EQ(world_.Start(), STATUS_SUCCESS);
        Watchdog watchdog(std::chrono::seconds(120), [this] { return Describe(); });
        hardware::Mailbox &mailbox = world_.device.Mailbox();
        // Sends back off and retry while the FIFO drains slowly; the fault thread fills it again.
        mailbox.SetDrainRate(50000);

        Spawn("streamer", [this](Worker &self) { Streamer(self); });
        Spawn("bank events", [this](Worker &self) { EventSwapper(self); });
        for (int i = 0; i < 3; ++i) {
            Spawn("open and close", [this, i](Worker &self) { Churner(self, seed_ * 31 + i); });
        }
        Spawn("settings", [this](Worker &self) { SettingsChanger(self); });
        for (int i = 0; i < 3; ++i) {
            Spawn("sender", [this, i](Worker &self) { Sender(self, i); });
        }
        Spawn("held waits", [this](Worker &self) { Waiter(self); });
        Spawn("device traffic", [this](Worker &self) { DeviceTraffic(self); });

        std::this_thread::sleep_for(beforeRemoval);
        // The senders are in their back-off when the device goes, and room comes back slowly
        // after it, when no send may write any more.
        mailbox.SetDrainRate(0);
        mailbox.FillInbound();
        std::this_thread::sleep_for(20ms);
        mailbox.SetDrainRate(500);

        // Set first: an open racing with the removal may already be refused.
        removed_ = true;
        world_.node->SurpriseRemove();
        Totals().removals++;
        auto removedAt = Clock::now();
        uint64_t interrupts = world_.device.InterruptsRaised();
        uint64_t transfers = world_.device.HalvesTransferred();
        // Requests already inside the driver when it went may still finish their writes; once
        // every worker has begun and ended a loop since, nothing may touch the device any more.
        std::vector<uint64_t> loopsAtRemoval;
        for (auto &worker : workers_) {
            loopsAtRemoval.push_back(worker->loops.load());
        }
        for (size_t i = 0; i < workers_.size(); ++i) {
            while (!workers_[i]->finished && workers_[i]->loops.load() < loopsAtRemoval[i] + 2) {
                std::this_thread::sleep_for(1ms);
            }
        }
        auto settled = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - removedAt).count();
        int64_t longest = Totals().longestSettleMicros.load();
        while (settled > longest && !Totals().longestSettleMicros.compare_exchange_weak(longest, settled)) {}
        size_t writes = world_.device.Log().Writes().size();
        std::this_thread::sleep_for(50ms);

        stop_ = true;
        for (auto &worker : workers_) {
            worker->thread.join();
        }
        // The device goes with the last handle, as the PnP manager removes it.
        world_.node->Remove();
        EXPECT_EQ(world_.device.Log().Writes().size(), writes) << "register writes after the surprise removal";
        EXPECT_EQ(world_.device.InterruptsRaised(), interrupts) << "interrupts after the device left the bus";
        EXPECT_EQ(world_.device.HalvesTransferred(), transfers) << "DMA after the device left the bus";
        EXPECT_EQ(heldWaits_.load(), heldWaitsCompleted_.load()) << "held waits that never completed";
        EXPECT_EQ(UserMappedPhysicalMemory(), 0u) << "channel buffers still mapped after every handle closed";
    }

private:
    // Every status a request may end with here: success while the device is there, the
    // removal's status after it (for held waits too).
    void Check(const kernel::IoResult &result, ULONG code)
    {
        Totals().requests++;
        NTSTATUS status = result.status;
        if (status != STATUS_SUCCESS && status != STATUS_DELETE_PENDING) {
            ADD_FAILURE() << "code 0x" << std::hex << code << " completed with status 0x" << status;
        }
    }

    kernel::IoResult Ioctl(kernel::FileHandle &file, ULONG code, const void *input, ULONG inputLength, void *output,
                           ULONG outputLength)
    {
        kernel::IoResult result = world_.Ioctl(file, code, input, inputLength, output, outputLength);
        Check(result, code);
        return result;
    }

    std::unique_ptr<kernel::FileHandle> Open()
    {
        std::unique_ptr<kernel::FileHandle> file;
        NTSTATUS status =
            kernel::FileHandle::Open(*world_.node, world_.caller, kernel::kFileReadData | kernel::kFileWriteData, file);
        if (status == STATUS_SUCCESS) {
            Totals().opens++;
        } else if (removed_ && status == STATUS_DELETE_PENDING) {
            Totals().refusedOpens++;
        } else {
            ADD_FAILURE() << "open failed with status 0x" << std::hex << status;
        }
        return file;
    }

    void Spawn(const char *name, std::function<void(Worker &)> body)
    {
        workers_.push_back(std::make_unique<Worker>());
        Worker &worker = *workers_.back();
        worker.name = name;
        worker.thread = std::thread([&worker, body = std::move(body)] {
            body(worker);
            worker.finished = true;
        });
    }

    std::string Describe() const
    {
        std::string text;
        for (const auto &worker : workers_) {
            if (!worker->finished) {
                text += std::string(" [") + worker->name + ": " + worker->doing.load() + ", loop " +
                        std::to_string(worker->loops.load()) + "]";
            }
        }
        return text.empty() ? " every worker finished; the main thread is stuck" : text;
    }

    // Streams through its own mappings, writing the playback buffers and reading the statistics,
    // and restarts the stream now and then (another handle may have taken it over).
    void Streamer(Worker &self)
    {
        std::unique_ptr<kernel::FileHandle> file = Open();
        BUFFER_ADDRESS_TABLE playback{};
        BUFFER_ADDRESS_TABLE record{};
        self.doing = "mapping";
        Ioctl(*file, IOCTL_MAP_PLAYBACK_BUFFERS, nullptr, 0, &playback, sizeof(playback));
        Ioctl(*file, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, &record, sizeof(record));
        SETTINGS_RECORD settings{RateCode48000, 6, 1, 0};
        Ioctl(*file, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
        for (uint32_t i = 0; !stop_; ++i, self.loops++) {
            if (i % 64 == 0) {
                self.doing = "starting the stream";
                Ioctl(*file, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0);
                Totals().streamRestarts++;
            }
            // The mappings stay valid whatever happens to the device, until they are unmapped.
            for (ULONG channel = 0; channel < 4; ++channel) {
                if (playback.address[channel] != 0) {
                    reinterpret_cast<volatile uint32_t *>(playback.address[channel])[i % 1024] = i;
                }
                if (record.address[channel] != 0) {
                    (void)reinterpret_cast<volatile uint32_t *>(record.address[channel])[i % 1024];
                }
            }
            self.doing = "reading the statistics";
            INTERRUPT_STATISTICS_RECORD statistics{};
            Ioctl(*file, IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &statistics, sizeof(statistics));
            UCHAR bank = 0;
            Ioctl(*file, IOCTL_GET_CURRENT_BANK, nullptr, 0, &bank, sizeof(bank));
            std::this_thread::sleep_for(200us);
        }
        self.doing = "closing";
        file->Close(world_.caller);
    }

    // Registers a new pair of events, waits for a bank to set one, and lets the old pair go,
    // while the DPC sets whichever pair is registered.
    void EventSwapper(Worker &self)
    {
        std::unique_ptr<kernel::FileHandle> file = Open();
        std::array<HANDLE, 2> previous{};
        for (; !stop_; self.loops++) {
            std::array<PKEVENT, 2> events{};
            std::array<HANDLE, 2> handles{world_.caller.CreateEvent(kBankEventAccess, &events[0]),
                                          world_.caller.CreateEvent(kBankEventAccess, &events[1])};
            BANK_EVENTS_RECORD record{reinterpret_cast<ULONG64>(handles[0]), reinterpret_cast<ULONG64>(handles[1])};
            self.doing = "registering bank events";
            Ioctl(*file, IOCTL_SET_BANK_EVENTS, &record, sizeof(record), nullptr, 0);
            Totals().eventSwaps++;
            for (HANDLE handle : previous) {
                if (handle != nullptr) {
                    world_.caller.CloseHandle(handle);
                }
            }
            previous = handles;
            self.doing = "waiting for a bank";
            PVOID objects[2] = {events[0], events[1]};
            LARGE_INTEGER timeout;
            timeout.QuadPart = -20 * 10000LL; // 20 ms, relative; after the removal no bank comes
            NTSTATUS waited =
                KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
            if (waited == STATUS_WAIT_0 || waited == STATUS_WAIT_0 + 1) {
                Totals().bankSignals++;
            }
        }
        self.doing = "closing";
        BANK_EVENTS_RECORD none{0, 0};
        Ioctl(*file, IOCTL_SET_BANK_EVENTS, &none, sizeof(none), nullptr, 0);
        for (HANDLE handle : previous) {
            if (handle != nullptr) {
                world_.caller.CloseHandle(handle);
            }
        }
        file->Close(world_.caller);
    }

    // Opens a handle, sends what any client sends first, sometimes maps the buffers or takes the
    // stream over, and closes it again without undoing anything.
    void Churner(Worker &self, unsigned seed)
    {
        std::minstd_rand random(seed);
        for (; !stop_; self.loops++) {
            self.doing = "opening";
            std::unique_ptr<kernel::FileHandle> file = Open();
            if (file == nullptr) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            self.doing = "reading the device";
            DEVICE_INFO_RECORD info{};
            Ioctl(*file, IOCTL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof(info));
            SETTINGS_RECORD settings{};
            Ioctl(*file, IOCTL_GET_SETTINGS, nullptr, 0, &settings, sizeof(settings));
            REGISTER_READ_RECORD where{KRM_REGION_CONFIG, KRM_INTERFACE_VERSION};
            ULONG value = 0;
            Ioctl(*file, IOCTL_READ_REGISTER, &where, sizeof(where), &value, sizeof(value));
            switch (random() % 8) {
            case 0: {
                self.doing = "mapping";
                BUFFER_ADDRESS_TABLE table{};
                Ioctl(*file, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, &table, sizeof(table));
                break;
            }
            case 1:
                self.doing = "taking the stream over";
                Ioctl(*file, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0);
                break;
            default: break;
            }
            self.doing = "closing";
            file->Close(world_.caller);
        }
    }

    void SettingsChanger(Worker &self)
    {
        std::unique_ptr<kernel::FileHandle> file = Open();
        std::minstd_rand random(seed_);
        for (; !stop_; self.loops++) {
            SETTINGS_RECORD wanted{static_cast<ULONG>(random() % 2), static_cast<ULONG>(5 + random() % 3),
                                   static_cast<ULONG>(random() % 3), static_cast<ULONG>(random() % 2)};
            self.doing = "setting";
            Ioctl(*file, IOCTL_SET_SETTINGS, &wanted, sizeof(wanted), nullptr, 0);
            Totals().settingsChanges++;
            SETTINGS_RECORD settings{};
            self.doing = "getting";
            Ioctl(*file, IOCTL_GET_SETTINGS, nullptr, 0, &settings, sizeof(settings));
            std::this_thread::sleep_for(2ms);
        }
        self.doing = "closing";
        file->Close(world_.caller);
    }

    // Opens a connection and sends messages of every length into the FIFO the device keeps full,
    // reading what the device broadcasts meanwhile so that its inbox never holds the mailbox up.
    void Sender(Worker &self, int index)
    {
        std::unique_ptr<kernel::FileHandle> file = Open();
        RECEIVE_FLAG_RECORD receive{1, {}};
        Ioctl(*file, IOCTL_SET_MESSAGE_RECEIVE, &receive, sizeof(receive), nullptr, 0);
        USHORT connection = 0;
        self.doing = "opening a connection";
        Ioctl(*file, IOCTL_OPEN_CONNECTION, nullptr, 0, &connection, sizeof(connection));
        auto batch = std::make_unique<MESSAGE_BATCH_RECORD>();
        for (ULONG i = 0; !stop_; ++i, self.loops++) {
            MESSAGE_RECORD message = MessageRecord(0, kDataType, (i * 7 + static_cast<ULONG>(index)) % 200);
            self.doing = "sending";
            kernel::IoResult sent = Ioctl(*file, IOCTL_SEND_MESSAGE, &message, sizeof(message), nullptr, 0);
            if (sent.status == STATUS_SUCCESS) {
                (sent.information != 0 ? Totals().sends : Totals().sendsGivenUp)++;
            }
            self.doing = "reading messages";
            Ioctl(*file, IOCTL_READ_MESSAGES, nullptr, 0, batch.get(), sizeof(*batch));
            std::this_thread::sleep_for(1ms);
        }
        self.doing = "closing";
        file->Close(world_.caller);
    }

    // Holds one wait for messages after the other; the device's broadcasts complete them, and
    // the removal the last one.
    void Waiter(Worker &self)
    {
        std::unique_ptr<kernel::FileHandle> file = Open();
        RECEIVE_FLAG_RECORD receive{1, {}};
        Ioctl(*file, IOCTL_SET_MESSAGE_RECEIVE, &receive, sizeof(receive), nullptr, 0);
        auto batch = std::make_unique<MESSAGE_BATCH_RECORD>();
        for (; !stop_; self.loops++) {
            self.doing = "holding a wait";
            heldWaits_++;
            Totals().heldWaits++;
            kernel::IoResult result = Ioctl(*file, IOCTL_WAIT_MESSAGES, nullptr, 0, batch.get(), sizeof(*batch));
            heldWaitsCompleted_++;
            Totals().heldWaitsCompleted++;
            if (result.status != STATUS_SUCCESS) {
                std::this_thread::sleep_for(1ms);
            }
        }
        self.doing = "closing";
        file->Close(world_.caller);
    }

    // The device's controller broadcasts, so held waits complete; and its own traffic fills the
    // inbound FIFO again and again.
    void DeviceTraffic(Worker &self)
    {
        hardware::Mailbox &mailbox = world_.device.Mailbox();
        for (uint32_t i = 0; !stop_; ++i, self.loops++) {
            self.doing = "broadcasting";
            mailbox.SendBroadcast(kDataType, {static_cast<uint8_t>(i)});
            if (i % 100 == 0 && !removed_) {
                mailbox.FillInbound();
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    unsigned seed_;
    DriverWorld world_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> removed_{false};
    std::atomic<uint64_t> heldWaits_{0};
    std::atomic<uint64_t> heldWaitsCompleted_{0};
};

TEST(DriverStress, ConcurrentClientsAndASurpriseRemovalLoseNoCompletionAndTouchNothingAfterwards)
{
    unsigned rounds = FromEnvironment("VEXLO_STRESS_ROUNDS", 3);
    auto beforeRemoval = std::chrono::milliseconds(FromEnvironment("VEXLO_STRESS_MS", 400));
    for (unsigned round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StressRound(round + 1).Run(beforeRemoval);
        if (HasFailure()) {
            break;
        }
    }
    Counts &counts = Totals();
    std::printf("stress: %u rounds of %lld ms each ending in a surprise removal: %llu opens (%llu refused after "
                "removal), %llu requests, %llu bank events registered and %llu bank signals seen, %llu stream "
                "starts, %llu settings changes, %llu messages sent and %llu given up on a full FIFO, %llu held "
                "waits of which %llu completed; every request in flight at a removal was back %.1f ms after it "
                "at the latest\n",
                rounds, static_cast<long long>(beforeRemoval.count()),
                static_cast<unsigned long long>(counts.opens.load()),
                static_cast<unsigned long long>(counts.refusedOpens.load()),
                static_cast<unsigned long long>(counts.requests.load()),
                static_cast<unsigned long long>(counts.eventSwaps.load()),
                static_cast<unsigned long long>(counts.bankSignals.load()),
                static_cast<unsigned long long>(counts.streamRestarts.load()),
                static_cast<unsigned long long>(counts.settingsChanges.load()),
                static_cast<unsigned long long>(counts.sends.load()),
                static_cast<unsigned long long>(counts.sendsGivenUp.load()),
                static_cast<unsigned long long>(counts.heldWaits.load()),
                static_cast<unsigned long long>(counts.heldWaitsCompleted.load()),
                static_cast<double>(counts.longestSettleMicros.load()) / 1000.0);
    EXPECT_EQ(counts.removals.load(), rounds);
}

} // namespace
