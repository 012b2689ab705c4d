#include "MessageClient.h"

#include <Driver.h>
#include <VexloRegisters.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using hardware::ConnectionPolicy;
using hardware::Mailbox;
using Clock = std::chrono::steady_clock;

constexpr ULONG kDataType = 5; // a device message of its own kind
constexpr ULONG kStopType = 6;

class Messages : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(world.Start(), STATUS_SUCCESS); }

    Mailbox &mailbox() { return world.device.Mailbox(); }

    // Device broadcasts numbered by their first payload byte.
    std::vector<uint8_t> Broadcast(int count, uint8_t first = 1)
    {
        std::vector<uint8_t> tags;
        for (int i = 0; i < count; ++i) {
            tags.push_back(mailbox().SendBroadcast(kDataType, {static_cast<uint8_t>(first + i)}));
        }
        return tags;
    }

    void WaitUntilReleased()
    {
        EXPECT_TRUE(WaitUntil([&] { return mailbox().PendingCount() == 0; }));
    }

    // The inbound messages of one type the controller accepted.
    std::vector<std::vector<uint32_t>> ReceivedOfType(uint32_t word1)
    {
        std::vector<std::vector<uint32_t>> matching;
        for (const auto &message : mailbox().Received()) {
            if (message[1] == word1) {
                matching.push_back(message);
            }
        }
        return matching;
    }

    std::vector<hardware::RegisterAccess> WindowWrites()
    {
        std::vector<hardware::RegisterAccess> writes;
        for (const hardware::RegisterAccess &access : world.device.Log().Writes()) {
            if (access.region == KRM_REGION_CONFIG && access.offset >= KRM_MBOX_DATA &&
                access.offset < KRM_MBOX_DATA + KRM_MBOX_DATA_SIZE) {
                writes.push_back(access);
            }
        }
        return writes;
    }

    DriverWorld world;
};

uint8_t Number(const MESSAGE_RECORD &message)
{
    return message.message.bytes[sizeof(MESSAGE_HEADER)];
}

std::vector<uint8_t> Numbers(const std::vector<MESSAGE_RECORD> &messages)
{
    std::vector<uint8_t> numbers;
    for (const MESSAGE_RECORD &message : messages) {
        numbers.push_back(Number(message));
    }
    return numbers;
}

std::vector<uint8_t> Range(uint8_t first, uint8_t last)
{
    std::vector<uint8_t> numbers;
    for (int n = first; n <= last; ++n) {
        numbers.push_back(static_cast<uint8_t>(n));
    }
    return numbers;
}

TEST_F(Messages, AHandleThatNeverReceivesGetsNothingAndItsOpenTimesOut)
{
    MessageClient silent(world);
    MessageClient listener(world);
    listener.SetReceive(true);
    auto wait = listener.Wait();
    Broadcast(1);
    EXPECT_EQ(Completed(wait).messages.size(), 1u);
    EXPECT_TRUE(silent.Read().empty()) << "not even broadcasts";

    auto start = Clock::now();
    MessageClient::Opened opened = silent.Open();
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(opened.information, 0u);
    EXPECT_EQ(opened.connectionId, 0);
    EXPECT_GE(elapsed, 950ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(ReceivedOfType(0x9).size(), 1u) << "the device had the open and accepted it";
    EXPECT_TRUE(listener.Read().empty()) << "the reply belongs to the silent handle's connection";
}

TEST_F(Messages, ConnectionIdsRunUpTo0xFFFEThenStartAgainAt1)
{
    const std::pair<USHORT, USHORT> steps[] = {{0, 1}, {1, 2}, {0xFFFD, 0xFFFE}, {0xFFFE, 1}, {0xFFFF, 1}};
    for (auto [last, next] : steps) {
        EXPECT_EQ(NextConnectionId(last), next) << "after " << last;
    }

    MessageClient client(world);
    client.SetReceive(true);
    DeviceGetContext(world.node->Device())->LastConnectionId = 0xFFFD;
    EXPECT_EQ(client.Open().connectionId, 0xFFFE);
    EXPECT_EQ(client.CloseConnection(), 1u);
    EXPECT_EQ(client.Open().connectionId, 1);
    auto opens = ReceivedOfType(0x9);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0][0] & 0xFFFF, 0xFFFEu);
    EXPECT_EQ(opens[1][0] & 0xFFFF, 1u);
}

TEST_F(Messages, SixteenFillAnInboxTheSeventeenthWaitsInTheDeviceAndOtherHandlesGetItAgain)
{
    MessageClient full(world);
    full.SetReceive(true);
    Broadcast(16);
    WaitUntilReleased();

    // The other handle starts receiving now, and keeps a wait held all the time.
    MessageClient other(world);
    other.SetReceive(true);
    std::mutex lock;
    std::vector<uint8_t> copies;
    std::thread collector([&] {
        for (;;) {
            auto wait = other.Wait();
            WaitResult result = Completed(wait);
            if (result.result.status != STATUS_SUCCESS) {
                return;
            }
            std::lock_guard guard(lock);
            for (const MESSAGE_RECORD &message : result.messages) {
                if (MESSAGE_TYPE(message.message.header.word1) == kStopType) {
                    return;
                }
                copies.push_back(Number(message));
            }
        }
    });
    auto copiesSoFar = [&] {
        std::lock_guard guard(lock);
        return copies.size();
    };

    uint8_t seventeenth = Broadcast(1, 17)[0];
    EXPECT_TRUE(WaitUntil([&] { return copiesSoFar() >= 1; }));
    EXPECT_TRUE(mailbox().IsPending(seventeenth)) << "it stays in the device while an inbox is full";

    EXPECT_EQ(Numbers(full.Read()), Range(1, 5));
    EXPECT_TRUE(WaitUntil([&] { return !mailbox().IsPending(seventeenth); }));
    std::vector<uint8_t> rest = Numbers(full.ReadAll());
    ASSERT_GE(rest.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.begin() + 11), Range(6, 16));
    EXPECT_EQ(std::vector<uint8_t>(rest.begin() + 11, rest.end()), std::vector<uint8_t>(rest.size() - 11, 17))
        << "delivered after the sixteen";

    mailbox().SendBroadcast(kStopType);
    collector.join();
    EXPECT_GE(copies.size(), 2u) << "once while it was held back, once when it was delivered";
    EXPECT_EQ(copies, std::vector<uint8_t>(copies.size(), 17));
}

TEST_F(Messages, AHeldWaitWithSevenQueuedGetsFiveAndReportsTwoLeft)
{
    MessageClient client(world);
    client.SetReceive(true);
    Broadcast(7);
    WaitUntilReleased();

    auto wait = client.Wait();
    WaitResult result = Completed(wait);
    EXPECT_EQ(result.result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.result.information, 2u);
    EXPECT_EQ(Numbers(result.messages), Range(1, 5));
    EXPECT_EQ(Numbers(client.Read()), Range(6, 7));
}

TEST_F(Messages, ReadingSixQueuedGivesFiveThenOne)
{
    MessageClient client(world);
    client.SetReceive(true);
    Broadcast(6);
    WaitUntilReleased();
    EXPECT_EQ(Numbers(client.Read()), Range(1, 5));
    EXPECT_EQ(Numbers(client.Read()), Range(6, 6));
    EXPECT_TRUE(client.Read().empty());
}

TEST_F(Messages, ReceivedMessagesComeAsTheDeviceSentThem)
{
    MessageClient client(world);
    client.SetReceive(true);
    std::vector<uint8_t> payload(37);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(0xA0 + i);
    }
    mailbox().SendBroadcast(kDataType, payload);
    WaitUntilReleased();
    auto messages = client.Read();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(RecordWords(messages[0]), Mailbox::BuildMessage(0xFFFF, kDataType, payload));
    EXPECT_EQ(messages[0].dwordCount, 14u);
    for (size_t i = 4 * 14; i < MESSAGE_BYTES; ++i) {
        ASSERT_EQ(messages[0].message.bytes[i], 0) << "past the message at byte " << i;
    }
}

TEST_F(Messages, LengthsOutsideFourTo512WordsAreReleasedUnread)
{
    MessageClient client(world);
    client.SetReceive(true);
    uint8_t tooShort = mailbox().AnnounceMalformed(3);
    uint8_t tooLong = mailbox().AnnounceMalformed(600);
    Broadcast(1);
    WaitUntilReleased();
    EXPECT_EQ(Numbers(client.ReadAll()), Range(1, 1));
    for (const Mailbox::Release &release : mailbox().Released()) {
        if (release.tag == tooShort || release.tag == tooLong) {
            EXPECT_EQ(release.wordsRead, 0u) << "tag " << int(release.tag);
        }
    }
}

TEST_F(Messages, OpeningAConnectionEmptiesTheInbox)
{
    MessageClient client(world);
    client.SetReceive(true);
    Broadcast(2);
    WaitUntilReleased();
    MessageClient::Opened opened = client.Open();
    EXPECT_EQ(opened.information, 1u);
    auto messages = client.ReadAll();
    ASSERT_EQ(messages.size(), 1u) << "the broadcasts before the open are gone";
    EXPECT_EQ(MESSAGE_TYPE(messages[0].message.header.word1), static_cast<ULONG>(MESSAGE_TYPE_ACCEPTED));
    EXPECT_EQ(MESSAGE_CONNECTION_ID(messages[0].message.header.word0), opened.connectionId);
}

TEST_F(Messages, SendStampsTheHandlesConnectionUnlessTheMessageIsABroadcast)
{
    MessageClient client(world);
    client.SetReceive(true);
    struct Case {
        const char *name;
        bool connected;
        USHORT written;
        bool expectHandlesId;
    };
    const Case cases[] = {
        {"without a connection", false, 0x1234, true},
        {"broadcast", false, 0xFFFF, false},
        {"with a connection", true, 0x1234, true},
        {"broadcast with a connection", true, 0xFFFF, false},
    };
    USHORT connectionId = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.connected && connectionId == 0) {
            connectionId = client.Open().connectionId;
        }
        MESSAGE_RECORD record = MessageRecord(c.written, kDataType, 9);
        EXPECT_EQ(client.Send(record), 4 * record.dwordCount);
        auto received = ReceivedOfType(kDataType);
        ASSERT_FALSE(received.empty());
        std::vector<uint32_t> message = received.back();
        EXPECT_EQ(message[0] & 0xFFFF, c.expectHandlesId ? connectionId : 0xFFFFu);
        EXPECT_EQ(message[0] >> 16, 25u) << "the length is the client's";
        EXPECT_EQ(Mailbox::Sum(message), 0u);
    }
}

// Store widths in bytes: `wide` 32-byte stores, then the narrower ones.
std::vector<uint32_t> Widths(size_t wide, std::initializer_list<uint32_t> narrower)
{
    std::vector<uint32_t> widths(wide, 32);
    widths.insert(widths.end(), narrower);
    return widths;
}

TEST_F(Messages, EveryMessageTheDriverWritesHasAChecksumTheControllerAccepts)
{
    MessageClient client(world);
    client.SetReceive(true);
    ASSERT_EQ(client.Open().information, 1u);
    struct Case {
        ULONG dwords;
        std::vector<uint32_t> storeWidths;
    };
    const Case cases[] = {
        {4, {16}},
        {5, {16, 4}},
        {6, {16, 8}},
        {7, {16, 8, 4}},
        {8, {32}},
        {9, {32, 4}},
        {12, {32, 16}},
        {15, {32, 16, 8, 4}},
        {17, {32, 32, 4}},
        {100, Widths(12, {16})},
        {511, Widths(63, {16, 8, 4})},
        {512, Widths(64, {})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dwords);
        world.device.Log().Clear();
        MESSAGE_RECORD record = MessageRecord(0, kDataType, 4 * (c.dwords - 4));
        EXPECT_EQ(client.Send(record), 4 * c.dwords);
        std::vector<uint32_t> sent = ReceivedOfType(kDataType).back();
        std::vector<uint32_t> written = RecordWords(record);
        ASSERT_EQ(sent.size(), c.dwords);
        EXPECT_TRUE(std::equal(sent.begin() + 4, sent.end(), written.begin() + 4)) << "the payload arrives whole";

        auto writes = WindowWrites();
        uint32_t offset = KRM_MBOX_DATA;
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].offset, offset) << "store " << i;
            EXPECT_TRUE(writes[i].barrierAfter) << "store " << i;
            offset += writes[i].width;
            ASSERT_LT(i, c.storeWidths.size());
            EXPECT_EQ(writes[i].width, c.storeWidths[i]) << "store " << i;
        }
        EXPECT_EQ(writes.size(), c.storeWidths.size());
        EXPECT_EQ(offset, KRM_MBOX_DATA + 4 * c.dwords);
    }
    EXPECT_EQ(client.CloseConnection(), 1u);
    Mailbox::Counters counters = mailbox().Count();
    EXPECT_EQ(counters.badChecksums, 0u);
    EXPECT_EQ(counters.malformed, 0u);
    EXPECT_EQ(ReceivedOfType(0x9).size(), 1u);
    EXPECT_EQ(ReceivedOfType(0x8).size(), 1u);
}

TEST_F(Messages, AFullInboundFifoMakesASendBackOffAndGiveUp)
{
    MessageClient client(world);
    mailbox().SetDrainRate(0);
    mailbox().FillInbound();
    world.device.Log().Clear();

    auto start = Clock::now();
    EXPECT_EQ(client.Send(MessageRecord(0, kDataType, 0)), 0u);
    EXPECT_GE(Clock::now() - start, 5115ms);
    EXPECT_TRUE(WindowWrites().empty());

    std::vector<Clock::time_point> reads = MailboxReads(world, KRM_MBOX_TX_SPACE);
    ASSERT_EQ(reads.size(), 11u) << "a first look and ten tries";
    auto delay = 5ms;
    for (size_t i = 1; i < reads.size(); ++i, delay *= 2) {
        EXPECT_GE(reads[i] - reads[i - 1], delay) << "try " << i;
    }
}

TEST_F(Messages, ASendWaitsForRoomWhileTheFifoDrains)
{
    MessageClient client(world);
    mailbox().SetDrainRate(0);
    mailbox().FillInbound();
    world.device.Log().Clear();
    mailbox().SetDrainRate(200); // four words in 20 ms
    EXPECT_EQ(client.Send(MessageRecord(0, kDataType, 0)), 16u);
    EXPECT_GE(MailboxReads(world, KRM_MBOX_TX_SPACE).size(), 2u);
    mailbox().SetDrainRate(Mailbox::kDrainAtOnce);
    EXPECT_EQ(ReceivedOfType(kDataType).size(), 1u);
}

// A send backing off on a full FIFO when the device is pulled out ends there: it neither looks
// at the mailbox again nor writes the message once room comes back.
TEST_F(Messages, ASendBackingOffWhenTheDeviceIsPulledOutEndsWithoutTouchingItAgain)
{
    MessageClient client(world);
    mailbox().SetDrainRate(0);
    mailbox().FillInbound();
    world.device.Log().Clear();
    auto sent = std::async(std::launch::async, [&] { return client.Send(MessageRecord(0, kDataType, 0)); });
    ASSERT_TRUE(WaitUntil([&] { return MailboxReads(world, KRM_MBOX_TX_SPACE).size() >= 2; }))
        << "a first look and a try";

    world.node->SurpriseRemove();
    size_t reads = MailboxReads(world, KRM_MBOX_TX_SPACE).size();
    mailbox().SetDrainRate(Mailbox::kDrainAtOnce);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent.get(), 0u);
    EXPECT_LE(MailboxReads(world, KRM_MBOX_TX_SPACE).size(), reads + 1) << "a look begun before the removal at most";
    EXPECT_TRUE(WindowWrites().empty());
}

TEST_F(Messages, AnOpenThatCannotBeSentLeavesTheHandleOpeningUntilClosed)
{
    MessageClient client(world);
    client.SetReceive(true);
    mailbox().SetDrainRate(0);
    mailbox().FillInbound();
    MessageClient::Opened opened = client.Open();
    EXPECT_EQ(opened.information, 0u);
    EXPECT_EQ(opened.connectionId, 0);

    mailbox().SetDrainRate(Mailbox::kDrainAtOnce);
    auto start = Clock::now();
    EXPECT_EQ(client.Open().information, 0u) << "the connection counts as open already";
    EXPECT_LT(Clock::now() - start, 900ms);
    EXPECT_TRUE(ReceivedOfType(0x9).empty());
    EXPECT_EQ(client.CloseConnection(), 1u);
    auto closes = ReceivedOfType(0x8);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0][0] & 0xFFFF, 1u);
    EXPECT_EQ(client.Open().information, 1u);
}

TEST_F(Messages, ARefusedOpenClearsTheConnectionAndTheNextOpenGetsANewId)
{
    MessageClient client(world);
    client.SetReceive(true);
    mailbox().SetPolicy(1, ConnectionPolicy::Refuse);
    MessageClient::Opened refused = client.Open();
    EXPECT_EQ(refused.information, 0u);
    EXPECT_EQ(refused.connectionId, 0);
    EXPECT_EQ(client.CloseConnection(), 0u) << "nothing to close";
    MessageClient::Opened accepted = client.Open();
    EXPECT_EQ(accepted.information, 1u);
    EXPECT_EQ(accepted.connectionId, 2);
}

TEST_F(Messages, AnAcceptThatArrivesLateStillOpensTheConnection)
{
    auto client = std::make_unique<MessageClient>(world);
    client->SetReceive(true);
    mailbox().SetPolicy(1, ConnectionPolicy::Ignore);
    EXPECT_EQ(client->Open().information, 0u);
    EXPECT_EQ(client->Open().information, 0u) << "still opening";

    mailbox().Send(1, MESSAGE_TYPE_ACCEPTED);
    WaitUntilReleased();
    // Only an open connection is closed with the device when its handle goes.
    client->Close();
    auto closes = ReceivedOfType(0x8);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0][0] & 0xFFFF, 1u);
}

TEST_F(Messages, ClosingEndsTheConnectionWithTheDevice)
{
    MessageClient closer(world);
    closer.SetReceive(true);
    USHORT first = closer.Open().connectionId;
    MessageClient leaver(world);
    leaver.SetReceive(true);
    USHORT second = leaver.Open().connectionId;
    EXPECT_EQ(mailbox().OpenConnections(), (std::set<uint16_t>{first, second}));

    EXPECT_EQ(closer.CloseConnection(), 1u);
    EXPECT_EQ(closer.CloseConnection(), 0u);
    EXPECT_EQ(mailbox().OpenConnections(), std::set<uint16_t>{second});
    leaver.Close();
    EXPECT_TRUE(mailbox().OpenConnections().empty()) << "closing the handle closes its connection";
}

TEST_F(Messages, AHeldWaitIsCancelledWhenItsHandleCloses)
{
    MessageClient client(world);
    client.SetReceive(true);
    auto wait = client.Wait();
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    client.Close();
    WaitResult result = Completed(wait);
    EXPECT_EQ(result.result.status, STATUS_CANCELLED);
    EXPECT_EQ(result.result.information, 0u);
}

// The process that holds the wait need not close its handle: pulling the device out ends it.
TEST_F(Messages, AHeldWaitEndsAtASurpriseRemovalWhileItsHandleStaysOpen)
{
    MessageClient client(world);
    client.SetReceive(true);
    auto wait = client.Wait();
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    world.node->SurpriseRemove();
    WaitResult result = Completed(wait);
    EXPECT_EQ(result.result.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(result.result.information, 0u);
    EXPECT_TRUE(result.messages.empty());
}

TEST_F(Messages, AWaitWithAShortBufferCompletesEmptyOnceAMessageArrives)
{
    MessageClient client(world);
    client.SetReceive(true);
    auto wait = client.Wait(100);
    EXPECT_EQ(wait.wait_for(30ms), std::future_status::timeout) << "held like any other";
    Broadcast(1);
    WaitResult result = Completed(wait);
    EXPECT_EQ(result.result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.result.information, 0u);
    EXPECT_EQ(Numbers(client.Read()), Range(1, 1)) << "the message stays for the next read";
}

TEST_F(Messages, ShortBuffersAndRecordsOutOfRangeHaveNoEffect)
{
    MessageClient client(world);
    client.SetReceive(true);
    Broadcast(1);
    WaitUntilReleased();
    world.device.Log().Clear();

    USHORT id = 0xEEEE;
    kernel::IoResult open = client.Ioctl(IOCTL_OPEN_CONNECTION, nullptr, 0, &id, 1);
    EXPECT_EQ(open.status, STATUS_SUCCESS);
    EXPECT_EQ(open.information, 0u);
    std::vector<UCHAR> shortBatch(sizeof(MESSAGE_BATCH_RECORD) - 1, 0xEE);
    kernel::IoResult read =
        client.Ioctl(IOCTL_READ_MESSAGES, nullptr, 0, shortBatch.data(), static_cast<ULONG>(shortBatch.size()));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(shortBatch, std::vector<UCHAR>(shortBatch.size(), 0xEE));
    RECEIVE_FLAG_RECORD off{0, {}};
    EXPECT_EQ(client.Ioctl(IOCTL_SET_MESSAGE_RECEIVE, &off, 3, nullptr, 0).status, STATUS_SUCCESS);

    MESSAGE_RECORD record = MessageRecord(0, kDataType, 0);
    EXPECT_EQ(client.Ioctl(IOCTL_SEND_MESSAGE, &record, sizeof(record) - 1, nullptr, 0).information, 0u);
    for (ULONG dwords : {0u, 3u, 513u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dwords);
        record.dwordCount = dwords;
        EXPECT_EQ(client.Send(record), 0u);
    }
    EXPECT_TRUE(WindowWrites().empty());
    EXPECT_EQ(MailboxReads(world, KRM_MBOX_TX_SPACE).size(), 0u);
    EXPECT_TRUE(ReceivedOfType(0x9).empty());
    Broadcast(1, 2);
    WaitUntilReleased();
    EXPECT_EQ(Numbers(client.ReadAll()), Range(1, 2)) << "the inbox and the receive flag are as they were";
}

TEST_F(Messages, WordsOfTwoSendersNeverInterleave)
{
    constexpr int kClosers = 6;
    constexpr int kSends = 20;
    MessageClient sender(world);
    std::vector<std::unique_ptr<MessageClient>> closers;
    for (int i = 0; i < kClosers; ++i) {
        closers.push_back(std::make_unique<MessageClient>(world));
        closers.back()->SetReceive(true);
        ASSERT_EQ(closers.back()->Open().information, 1u);
    }
    std::thread sending([&] {
        for (int i = 0; i < kSends; ++i) {
            EXPECT_EQ(sender.Send(MessageRecord(0, kDataType, MESSAGE_MAX_PAYLOAD)), 4u * MESSAGE_MAX_DWORDS);
        }
    });
    std::vector<std::thread> closing;
    for (auto &closer : closers) {
        closing.emplace_back([&closer] { closer->Close(); });
    }
    for (std::thread &thread : closing) {
        thread.join();
    }
    sending.join();
    Mailbox::Counters counters = mailbox().Count();
    EXPECT_EQ(counters.malformed, 0u);
    EXPECT_EQ(counters.badChecksums, 0u);
    EXPECT_EQ(ReceivedOfType(kDataType).size(), static_cast<size_t>(kSends));
    EXPECT_EQ(ReceivedOfType(0x8).size(), static_cast<size_t>(kClosers));
}

} // namespace
