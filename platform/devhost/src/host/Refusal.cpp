#include "Refusal.h"

#include <devhost/Channel.h>

#include <cstdio>

namespace devhost {

void RefuseConnection(UniqueFd connection, protocol::ErrorReason reason, const std::string &text)
{
    Channel channel(std::move(connection));
    // A fresh connection's queue has room; should it not, the client hears the close alone.
    channel.TrySend(protocol::MessageType::Error, 0, ErrorBody(reason, text));
}

void RefusalLog::Note(const std::string &line)
{
    auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) {
        ++unreported_;
        return;
    }
    if (unreported_ != 0) {
        std::printf("%s (and %llu more refusals since the last one reported)\n", line.c_str(), unreported_);
    } else {
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    last_ = now;
    unreported_ = 0;
}

} // namespace devhost
