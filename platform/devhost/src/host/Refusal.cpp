#include "Refusal.h"

#include <devhost/Channel.h>

#include <cstdio>

namespace devhost {

namespace {

constexpr std::chrono::seconds kQuiet{1};

} // namespace

void RefuseConnection(UniqueFd connection, protocol::ErrorReason reason, const std::string &text)
{
    Channel channel(std::move(connection));
    // A fresh connection's queue has room; should it not, the client hears the close alone.
    channel.TrySend(protocol::MessageType::Error, 0, ErrorBody(reason, text));
}

void RefusalLog::Note(const std::string &line)
{
    auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < kQuiet) {
        ++unreported_;
        latest_ = line;
        return;
    }
    Flush();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    last_ = now;
}

std::optional<std::chrono::steady_clock::time_point> RefusalLog::Due() const
{
    return unreported_ != 0 ? std::optional(last_ + kQuiet) : std::nullopt;
}

void RefusalLog::Flush()
{
    auto now = std::chrono::steady_clock::now();
    if (unreported_ == 0 || now - last_ < kQuiet) {
        return;
    }
    std::printf("%llu more connections refused within a second; the last: %s\n", unreported_, latest_.c_str());
    std::fflush(stdout);
    last_ = now;
    unreported_ = 0;
}

} // namespace devhost
