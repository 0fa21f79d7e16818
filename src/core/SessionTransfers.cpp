// The session engine's running downloads and uploads: what the transfer hook
// hears of them and how the user stops one.
#include "SessionEngine.h"

namespace korvanel {

SessionEngine::TransferHandle SessionEngine::beginTransfer(const SessionSnapshot& copy,
                                                           TransferDirection direction) {
    TransferHandle handle;
    handle.id = ++transfersStarted_;
    handle.client.cancel = std::make_shared<TransferCancel>();
    TransferActivity activity;
    activity.transfer = handle.id;
    activity.sessionId = copy.state.sessionId;
    activity.filename = copy.state.filename;
    activity.direction = direction;
    transfers_[handle.id] = RunningTransfer{activity, handle.client.cancel};
    if (transferHook_) {
        transferHook_(TransferEvent{TransferEvent::Kind::started, activity});
        // Runs on the transport's thread, with its own copy of what names
        // the transfer.
        handle.client.onProgress = [hook = transferHook_, activity](TransferProgress progress) {
            TransferEvent moved{TransferEvent::Kind::moved, activity};
            moved.activity.progress = progress;
            hook(moved);
        };
    }
    return handle;
}

void SessionEngine::endTransfer(const TransferHandle& handle) {
    const auto found = transfers_.find(handle.id);
    if (found == transfers_.end()) {
        return;
    }
    const TransferActivity activity = found->second.activity;
    transfers_.erase(found);
    if (transferHook_) {
        transferHook_(TransferEvent{TransferEvent::Kind::ended, activity});
    }
}

bool SessionEngine::cancelOnStrand(const std::string& sessionId) {
    bool any = false;
    for (const auto& [id, running] : transfers_) {
        if (running.activity.sessionId == sessionId) {
            running.cancel->cancel();
            any = true;
        }
    }
    return any;
}

} // namespace korvanel
