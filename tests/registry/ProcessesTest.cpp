#include "ChildJobs.h"
#include "ChildProcess.h"
#include "TestSupport.h"

#include <registry/Path.h>
#include <registry/Store.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace registry {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Pipe;
using test::Setting;

constexpr KeyId kMachine = Store::RootKey(Hive::LocalMachine);
// Generous bounds for waits that only end early when something hangs.
constexpr auto kHangLimit = 120s;

// Reads the sequence numbers a blob writer reports, as 8-byte records.
class Reports {
public:
    explicit Reports(int fd) : fd_(fd) {}

    // Reads until `deadline`, or until the first report when `untilFirst`; false when the writer's
    // end closed first.
    bool ReadUntil(std::chrono::steady_clock::time_point deadline, bool untilFirst = false)
    {
        while (!(untilFirst && latest_)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return true;
            }
            pollfd ready{fd_, POLLIN, 0};
            const int polled = poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno != EINTR) {
                ADD_FAILURE() << "poll: " << std::strerror(errno);
                return false;
            }
            if (polled > 0 && !ReadSome()) {
                return false;
            }
        }
        return true;
    }

    void ReadToEnd()
    {
        while (ReadSome()) {}
    }

    bool any() const { return latest_.has_value(); }
    // The highest sequence number reported for each value.
    const std::array<std::optional<std::uint64_t>, test::kBlobValueCount> &perValue() const { return perValue_; }

private:
    bool ReadSome()
    {
        std::array<std::byte, 4096> buffer;
        const ssize_t got = read(fd_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            return true;
        }
        if (got <= 0) {
            return false;
        }
        pending_.insert(pending_.end(), buffer.begin(), buffer.begin() + got);
        std::size_t used = 0;
        for (; pending_.size() - used >= sizeof(std::uint64_t); used += sizeof(std::uint64_t)) {
            std::uint64_t sequence = 0;
            std::memcpy(&sequence, pending_.data() + used, sizeof sequence);
            latest_ = sequence;
            perValue_[sequence % test::kBlobValueCount] = sequence;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }

    int fd_;
    std::vector<std::byte> pending_;
    std::optional<std::uint64_t> latest_;
    std::array<std::optional<std::uint64_t>, test::kBlobValueCount> perValue_;
};

std::string IntegrityOf(const std::filesystem::path &database)
{
    sqlite3 *db = nullptr;
    std::string verdict = "cannot open";
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW) {
            verdict = reinterpret_cast<const char *>(sqlite3_column_text(check, 0));
        }
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return verdict;
}

TEST(RegistryProcesses, WriterKilledAtRandomMomentsLeavesEveryValueWholeAndNothingAcknowledgedLost)
{
    const test::TempFolder folder;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(0, 40);

    std::array<std::optional<std::uint64_t>, test::kBlobValueCount> acknowledged;
    std::uint64_t nextSequence = 1;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Pipe reportPipe;
        ChildProcess writer(test::kOverwriteBlobsJob,
                            {Setting(test::kRootVariable, folder.root().string()),
                             Setting(test::kFdVariable, std::to_string(reportPipe.write.get())),
                             Setting(test::kFirstSequenceVariable, std::to_string(nextSequence))},
                            {reportPipe.write.get()});
        reportPipe.write.Reset();
        Reports reports(reportPipe.read.get());
        reports.ReadUntil(std::chrono::steady_clock::now() + kHangLimit, true);
        ASSERT_TRUE(reports.any()) << "the writer reported no write";
        reports.ReadUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(killAfterMs(random)));
        EXPECT_EQ(writer.Kill(), 128 + SIGKILL) << "the writer stopped on its own";
        reports.ReadToEnd();
        for (std::size_t i = 0; i < acknowledged.size(); ++i) {
            if (reports.perValue()[i]) {
                acknowledged[i] = reports.perValue()[i];
            }
        }

        Store store(folder.root());
        const Result<KeyId> key = store.OpenKey(kMachine, test::kBlobKeyPath);
        ASSERT_EQ(key.status(), Status::Ok);
        for (std::uint64_t i = 0; i < test::kBlobValueCount; ++i) {
            const Result<Value> value = store.QueryValue(*key, test::BlobValueName(i));
            if (value.status() == Status::NotFound && !acknowledged[i]) {
                continue; // never written
            }
            ASSERT_EQ(value.status(), Status::Ok) << "value " << i;
            EXPECT_EQ(value->type, ValueType::Binary);
            const std::optional<std::uint64_t> sequence = test::WholeBlobSequence(value->data);
            ASSERT_TRUE(sequence.has_value()) << "value " << i << " is torn (" << value->data.size() << " bytes)";
            EXPECT_EQ(*sequence % test::kBlobValueCount, i);
            if (acknowledged[i]) {
                EXPECT_GE(*sequence, *acknowledged[i]) << "value " << i << " lost an acknowledged write";
            }
            nextSequence = std::max(nextSequence, *sequence + 1);
        }
    }
    EXPECT_EQ(IntegrityOf(folder.root() / kDatabaseFileName), "ok");
}

TEST(RegistryProcesses, TwoProcessesWritingAtOnceLoseNeitherWrite)
{
    const test::TempFolder folder;
    constexpr int kCount = 150;
    const std::string tags[] = {"A", "B"};
    Pipe gate;
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (const std::string &tag : tags) {
        writers.push_back(std::make_unique<ChildProcess>(
            test::kWriteValuesJob,
            std::vector<std::string>{Setting(test::kRootVariable, folder.root().string()),
                                     Setting(test::kFdVariable, std::to_string(gate.read.get())),
                                     Setting(test::kTagVariable, tag),
                                     Setting(test::kCountVariable, std::to_string(kCount))},
            std::initializer_list<int>{gate.read.get()}));
    }
    // Both start, and create the store, the moment the gate closes.
    gate.write.Reset();
    for (const std::unique_ptr<ChildProcess> &writer : writers) {
        EXPECT_EQ(writer->Wait(kHangLimit), 0);
    }

    Store store(folder.root());
    const Result<KeyId> shared = store.OpenKey(kMachine, test::kSharedKeyPath);
    ASSERT_EQ(shared.status(), Status::Ok);
    const Result<std::vector<NamedValue>> values = store.EnumerateValues(*shared);
    ASSERT_EQ(values.status(), Status::Ok);
    EXPECT_EQ(values->size(), std::size(tags) * kCount);
    for (const std::string &tag : tags) {
        for (int i = 0; i < kCount; ++i) {
            const Result<Value> value = store.QueryValue(*shared, test::WrittenValueName(tag, i));
            ASSERT_EQ(value.status(), Status::Ok) << tag << " " << i;
            EXPECT_EQ(value->data, test::WrittenValueData(tag, i));
        }
        const std::u16string tagPath = JoinKeyPath(test::kSharedParentPath, std::u16string(tag.begin(), tag.end()));
        const Result<KeyId> tagKey = store.OpenKey(kMachine, tagPath);
        ASSERT_EQ(tagKey.status(), Status::Ok);
        EXPECT_EQ(store.EnumerateSubkeys(*tagKey)->size(), static_cast<std::size_t>(kCount));
    }
}

} // namespace
} // namespace registry
