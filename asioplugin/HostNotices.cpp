#include "HostNotices.h"

#include "MessageBoxes.h"

void HostNotices::deliver() const noexcept
{
    for (const std::u16string &text : messages_) {
        showMessage(text);
    }
    if (rateChanged_ != nullptr) {
        rateChanged_(rate_);
    }
    if (resetRequest_ != nullptr) {
        resetRequest_(kAsioResetRequest, 0, nullptr, nullptr);
    }
}
