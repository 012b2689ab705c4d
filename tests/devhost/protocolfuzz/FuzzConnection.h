// One connection of the protocol fuzzer to the device host's client socket. Each step sends one
// fuzzed message (a malformed, truncated or oversized frame; a request of any type with fields at
// their edges; a handle that is closed, another connection's or made up; a request whose
// callbacks get wrong answers) and then a well-formed request whose answer proves that the host
// still serves this connection. A host that answers neither within the limit is a finding.
#pragma once

#include "Descriptors.h"
#include "Random.h"

#include <devhost/Channel.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace devhost::fuzz {

// What the host did wrong; the run stops with it.
struct Finding : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Counts over the whole run.
struct Tally {
    uint64_t messages = 0;     // fuzzed frames sent, callback answers included
    uint64_t pings = 0;        // well-formed requests that checked the host still answered
    uint64_t errors = 0;       // Error replies: the host refused the message
    uint64_t replies = 0;      // other replies and completions
    uint64_t callbacks = 0;    // caller-context callbacks the host sent during a request
    uint64_t wrongAnswers = 0; // callbacks answered wrongly on purpose
    uint64_t connections = 0;
    uint64_t droppedByHost = 0;   // connections the host closed
    uint64_t droppedByFuzzer = 0; // connections closed in the middle of a request
    uint64_t refusedBySocket = 0; // frames too long for the socket to take
};

// The interfaces the fuzzer may use: the device a well-behaved client streams on, where the
// fuzzer leaves stream and settings alone (they belong to the device, and it would take them
// from that client by right), and a device of its own, where it may do anything.
struct Targets {
    std::u16string shared;
    std::u16string own;
};

class FuzzConnection {
public:
    FuzzConnection(Channel channel, Random &random, const Descriptors &descriptors, Tally &tally,
                   const Targets &targets);

    // One fuzzed message and the check after it; false once the connection has ended.
    bool Step();

    // How long the host may take to answer before it counts as hung: longer than it waits for
    // a callback answer (10 s) and for any request the driver holds here.
    static constexpr std::chrono::seconds kAnswerLimit{20};

private:
    enum class Reply { Answered, Closed };
    struct DeviceHandle {
        uint32_t id;
        bool shared; // on the well-behaved client's device
    };
    // What a request's reply hands back, so that later steps can use or misuse it.
    enum class Expect { Nothing, DeviceHandleShared, DeviceHandleOwn, OwnKey, RoamingKey, Object };

    bool Ping();
    // Serves what the host sends until the answer to `sequence` or the end of the connection.
    Reply AwaitAnswer(uint32_t sequence);
    // False when the fuzzer dropped the connection instead of answering.
    bool AnswerCallback(const Message &callback);
    void Record(const Message &reply);
    void Note(const std::string &what);

    // The kinds of step.
    bool SendGarbage();
    bool SendAnyType();
    bool SendSystemRequest();
    bool UseDeviceHandle();
    bool HoldAndDrop();

    uint32_t Send(protocol::MessageType type, std::vector<uint8_t> body, int descriptor = -1);
    bool SendRaw(const std::vector<uint8_t> &frame);
    std::vector<uint8_t> Mutated(std::vector<uint8_t> body);

    uint32_t AnyDeviceHandle(bool &shared);
    uint32_t AnyKey(bool destructive);
    uint32_t AnyObject();
    // A request's body; `bulk` the memfd to send with it, if any.
    std::vector<uint8_t> IoControlBody(uint32_t handle, bool shared, uint32_t &code, UniqueFd &bulk);

    Channel channel_;
    Random &random_;
    const Descriptors &descriptors_;
    Tally &tally_;
    const Targets &targets_;
    uint32_t nextSequence_ = 1;
    std::map<uint32_t, Expect> expected_;
    std::vector<DeviceHandle> handles_;
    std::vector<uint32_t> closedHandles_;
    std::vector<uint32_t> ownKeys_;     // below the fuzzer's own key: any right, any request
    std::vector<uint32_t> roamingKeys_; // anywhere: opened for reading only
    std::vector<uint32_t> closedKeys_;
    std::vector<uint32_t> objects_;
    uint32_t pendingCode_ = 0;       // the control code whose callbacks are being answered
    std::deque<std::string> recent_; // what was sent last, for a finding's report
};

} // namespace devhost::fuzz
