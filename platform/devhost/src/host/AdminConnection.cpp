#include "AdminConnection.h"

namespace devhost {

bool AdminConnection::Reply(protocol::MessageType type, uint32_t sequence, std::vector<uint8_t> body,
                            UniqueFd descriptor)
{
    kept_ = Kept{type, sequence, std::move(body), std::move(descriptor)};
    return Flush();
}

bool AdminConnection::Flush()
{
    if (!kept_) {
        return true;
    }
    SendResult sent = channel_.TrySend(kept_->type, kept_->sequence, kept_->body, kept_->descriptor.Get());
    if (sent == SendResult::Full) {
        return true;
    }
    kept_.reset();
    return sent == SendResult::Sent;
}

} // namespace devhost
