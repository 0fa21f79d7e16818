#pragma once

#include "HTTPPerforming.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvanel {

enum class TransferDirection { download, upload };

// One running download or upload of a session, as the user is shown it.
struct TransferActivity {
    std::uint64_t transfer = 0; // numbers the engine's transfers; one session may run two
    std::string sessionId;
    std::string filename;
    TransferDirection direction = TransferDirection::download;
    TransferProgress progress;

    // 0 to 100; absent while the body's size is not known.
    std::optional<int> percent() const {
        if (progress.total <= 0) {
            return std::nullopt;
        }
        const std::int64_t done = std::clamp<std::int64_t>(progress.done, 0, progress.total);
        return static_cast<int>(done * 100 / progress.total);
    }

    bool operator==(const TransferActivity& other) const {
        return transfer == other.transfer && sessionId == other.sessionId &&
               filename == other.filename && direction == other.direction &&
               progress.done == other.progress.done && progress.total == other.progress.total;
    }
};

// What the session engine tells about its transfers: `started` and `ended`
// come from the engine's strand, `moved` from the transport's own thread, at
// most as often as the transport reports progress. `ended` follows every
// `started`, whether the transfer succeeded, failed or was cancelled.
struct TransferEvent {
    enum class Kind { started, moved, ended };
    Kind kind = Kind::started;
    TransferActivity activity;
};

// Must be safe to call from any thread and return at once.
using TransferHook = std::function<void(const TransferEvent&)>;

} // namespace korvanel
