// Turning a connection away: the client is told why, in one message it reads as the answer to
// whatever it sent, and the connection is closed. Nothing here waits for the client.
#pragma once

#include <devhost/Protocol.h>
#include <devhost/UniqueFd.h>

#include <chrono>
#include <optional>
#include <string>

namespace devhost {

void RefuseConnection(UniqueFd connection, protocol::ErrorReason reason, const std::string &text);

// The log's account of refusals: the first of a burst at once, the rest counted and reported in
// one line a second later, so that a flood of connections does not flood the log.
class RefusalLog {
public:
    void Note(const std::string &line);
    // When the count of refusals not yet reported falls due; nothing while there are none.
    std::optional<std::chrono::steady_clock::time_point> Due() const;
    // Reports the count if it is due.
    void Flush();

private:
    std::chrono::steady_clock::time_point last_{}; // when a line was last written
    unsigned long long unreported_ = 0;
    std::string latest_; // the newest of them
};

} // namespace devhost
