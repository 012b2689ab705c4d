// Turning a connection away: the client is told why, in one message it reads as the answer to
// whatever it sent, and the connection is closed. Nothing here waits for the client.
#pragma once

#include <devhost/Protocol.h>
#include <devhost/UniqueFd.h>

#include <chrono>
#include <string>

namespace devhost {

void RefuseConnection(UniqueFd connection, protocol::ErrorReason reason, const std::string &text);

// The log's account of refusals: the first of a burst at once, the rest counted into the next
// line a second later or more, so that a flood of connections does not flood the log.
class RefusalLog {
public:
    void Note(const std::string &line);

private:
    std::chrono::steady_clock::time_point last_{};
    unsigned long long unreported_ = 0;
};

} // namespace devhost
