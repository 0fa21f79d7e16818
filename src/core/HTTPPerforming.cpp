#include "HTTPPerforming.h"

#include "Text.h"

namespace korvanel {

std::optional<std::string> HTTPPerforming::Response::header(std::string_view name) const {
    const std::string wanted = Text::asciiLower(name);
    for (const auto& [key, value] : headers) {
        if (Text::asciiLower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

void TransferCancel::cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    if (wake_) {
        wake_();
    }
}

bool TransferCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void TransferCancel::onCancel(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    if (cancelled_ && wake_) {
        wake_();
    }
}

} // namespace korvanel
