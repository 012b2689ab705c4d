// A client of the driver's message channel on a handle of its own, as other programs of the
// protocol use it, plus the records it sends.
#pragma once

#include "DriverWorld.h"
#include "WaitUntil.h"

#include <VexloPublic.h>
#include <VexloRegisters.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

// A message of `payloadBytes` bytes (1, 2, 3 ...) with the header's length and word count set.
inline MESSAGE_RECORD MessageRecord(USHORT connectionId, ULONG word1, ULONG payloadBytes)
{
    MESSAGE_RECORD record{};
    record.message.header.word0 = connectionId | ((payloadBytes + 16) << 16);
    record.message.header.word1 = word1;
    for (ULONG i = 0; i < payloadBytes; ++i) {
        record.message.bytes[sizeof(MESSAGE_HEADER) + i] = static_cast<UCHAR>(i + 1);
    }
    record.dwordCount = MESSAGE_MIN_DWORDS + (payloadBytes + 3) / 4;
    return record;
}

inline std::vector<uint32_t> RecordWords(const MESSAGE_RECORD &record)
{
    std::vector<uint32_t> words(record.dwordCount);
    std::memcpy(words.data(), record.message.bytes, 4 * words.size());
    return words;
}

struct WaitResult {
    kernel::IoResult result;
    std::vector<MESSAGE_RECORD> messages;
};

class MessageClient {
public:
    explicit MessageClient(DriverWorld &owner) : world(owner), handle(owner.Open()) {}

    DriverWorld &world;
    std::unique_ptr<kernel::FileHandle> handle;

    kernel::IoResult Ioctl(ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength)
    {
        return world.Ioctl(*handle, code, input, inputLength, output, outputLength);
    }

    void SetReceive(bool on)
    {
        RECEIVE_FLAG_RECORD flag{static_cast<UCHAR>(on ? 1 : 0), {}};
        kernel::IoResult result = Ioctl(IOCTL_SET_MESSAGE_RECEIVE, &flag, sizeof(flag), nullptr, 0);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 0u);
    }

    struct Opened {
        ULONG_PTR information;
        USHORT connectionId;
    };

    Opened Open()
    {
        USHORT connectionId = 0xEEEE;
        kernel::IoResult result = Ioctl(IOCTL_OPEN_CONNECTION, nullptr, 0, &connectionId, sizeof(connectionId));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return {result.information, connectionId};
    }

    ULONG_PTR CloseConnection()
    {
        kernel::IoResult result = Ioctl(IOCTL_CLOSE_CONNECTION, nullptr, 0, nullptr, 0);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return result.information;
    }

    ULONG_PTR Send(const MESSAGE_RECORD &record)
    {
        kernel::IoResult result = Ioctl(IOCTL_SEND_MESSAGE, &record, sizeof(record), nullptr, 0);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return result.information;
    }

    // One IOCTL_READ_MESSAGES: the messages of the batch.
    std::vector<MESSAGE_RECORD> Read()
    {
        std::vector<UCHAR> batch(sizeof(MESSAGE_BATCH_RECORD), 0);
        kernel::IoResult result =
            Ioctl(IOCTL_READ_MESSAGES, nullptr, 0, batch.data(), static_cast<ULONG>(batch.size()));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 0u);
        return Messages(batch.data());
    }

    // Reads until a read comes back empty.
    std::vector<MESSAGE_RECORD> ReadAll()
    {
        std::vector<MESSAGE_RECORD> all;
        for (std::vector<MESSAGE_RECORD> batch = Read(); !batch.empty(); batch = Read()) {
            all.insert(all.end(), batch.begin(), batch.end());
        }
        return all;
    }

    // IOCTL_WAIT_MESSAGES from a thread of its own.
    std::future<WaitResult> Wait(ULONG outputLength = sizeof(MESSAGE_BATCH_RECORD))
    {
        return std::async(std::launch::async, [this, outputLength] {
            std::vector<UCHAR> batch(outputLength, 0);
            WaitResult wait{Ioctl(IOCTL_WAIT_MESSAGES, nullptr, 0, batch.data(), outputLength), {}};
            if (outputLength >= sizeof(MESSAGE_BATCH_RECORD)) {
                wait.messages = Messages(batch.data());
            }
            return wait;
        });
    }

    void Close() { handle->Close(world.caller); }

private:
    static std::vector<MESSAGE_RECORD> Messages(const UCHAR *batchBytes)
    {
        MESSAGE_BATCH_RECORD batch;
        std::memcpy(&batch, batchBytes, sizeof(batch));
        EXPECT_LE(batch.count, static_cast<ULONG>(MESSAGE_BATCH_CAPACITY));
        return std::vector<MESSAGE_RECORD>(batch.messages, batch.messages + std::min<ULONG>(batch.count, 5));
    }
};

// When the device saw reads of one mailbox register, oldest first.
inline std::vector<std::chrono::steady_clock::time_point> MailboxReads(DriverWorld &world, ULONG offset)
{
    std::vector<std::chrono::steady_clock::time_point> reads;
    for (const hardware::RegisterAccess &access : world.device.Log().Entries()) {
        if (access.kind == hardware::RegisterAccess::Kind::Read && access.region == KRM_REGION_CONFIG &&
            access.offset == offset) {
            reads.push_back(access.at);
        }
    }
    return reads;
}

// Waits a bounded time for a wait request; a request still held afterwards fails the test.
inline WaitResult Completed(std::future<WaitResult> &wait, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    if (wait.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the wait was not completed";
        return {{STATUS_PENDING, 0}, {}};
    }
    return wait.get();
}
