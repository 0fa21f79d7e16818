/*
 * Paces transfer progress for display. `report` keeps every running transfer by id with its start
 * time under one mutex and asks for a wake-up through `schedule`; `deliver`, on the receiving
 * thread, picks the transfers past the threshold, oldest first, and calls `sink` only when that
 * list changed and the interval since the last delivery has passed. Every scheduled task captures
 * `this`, so the pacer must outlive them.
 */
#include "TransferPacer.h"

#include <algorithm>

namespace korvanel {

TransferPacer::TransferPacer(Sink sink, Schedule schedule, Timing timing, Clock now)
    : sink_(std::move(sink)), schedule_(std::move(schedule)), timing_(timing),
      now_(std::move(now)) {}

void TransferPacer::report(const TransferEvent& event) {
    std::lock_guard lock(mutex_);
    const TimePoint now = now_();
    const std::uint64_t id = event.activity.transfer;
    switch (event.kind) {
    case TransferEvent::Kind::started:
        // The start time comes from the pacer's clock, and the threshold wake-up shows a transfer
        // even if it never reports progress.
        running_[id] = Running{event.activity, now};
        wakeAt(now + timing_.threshold, now);
        return;
    case TransferEvent::Kind::moved: {
        const auto found = running_.find(id);
        if (found == running_.end()) {
            return; // a late report of a transfer that has ended
        }
        found->second.activity.progress = event.activity.progress;
        // Before the threshold only the stored progress changes; the pending threshold wake-up
        // will show the latest state.
        if (now - found->second.started >= timing_.threshold) {
            wakeAt(nextAllowed(now), now);
        }
        return;
    }
    case TransferEvent::Kind::ended:
        running_.erase(id);
        // A transfer that never showed needs no delivery; one that showed must be taken away.
        if (isShown(id)) {
            wakeAt(nextAllowed(now), now);
        }
        return;
    }
}

void TransferPacer::wakeAt(TimePoint due, TimePoint now) {
    // A pending wake-up due no later covers this request.
    if (wakePending_ && wakeDue_ <= due) {
        return;
    }
    wakePending_ = true;
    wakeDue_ = due;
    // Rounded up to whole milliseconds so `deliver` never runs before `due`; a past due gives zero
    // delay.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(std::max(due - now, {}));
    schedule_(delay, [this] { deliver(); });
}

TransferPacer::TimePoint TransferPacer::nextAllowed(TimePoint now) const {
    return delivered_ ? std::max(now, lastDelivery_ + timing_.interval) : now;
}

bool TransferPacer::isShown(std::uint64_t transfer) const {
    return std::any_of(shown_.begin(), shown_.end(),
                       [&](const TransferActivity& a) { return a.transfer == transfer; });
}

void TransferPacer::deliver() {
    std::vector<TransferActivity> shown;
    {
        std::lock_guard lock(mutex_);
        const TimePoint now = now_();
        // An earlier wake-up may still be on its way; the one running now
        // stands for all of them.
        wakePending_ = false;
        // A woken task may run inside the interval: with A shown at 1000 and B due at 1100, the
        // 1100 wake-up finds nextAllowed at 1250 and waits for it.
        if (now < nextAllowed(now)) {
            wakeAt(nextAllowed(now), now);
            return;
        }
        std::vector<const Running*> due;
        std::optional<TimePoint> nextThreshold;
        for (const auto& [id, running] : running_) {
            const TimePoint showsAt = running.started + timing_.threshold;
            if (showsAt <= now) {
                due.push_back(&running);
            } else if (!nextThreshold || showsAt < *nextThreshold) {
                nextThreshold = showsAt;
            }
        }
        if (nextThreshold) {
            wakeAt(*nextThreshold, now); // a wake-up that came early
        }
        std::stable_sort(due.begin(), due.end(), [](const Running* a, const Running* b) {
            return a->started < b->started;
        });
        for (const Running* running : due) {
            shown.push_back(running->activity);
        }
        // Equality compares progress as well, so only an unchanged list, progress included, is
        // skipped, and it does not restart the interval.
        if (shown == shown_) {
            return;
        }
        shown_ = shown;
        lastDelivery_ = now;
        delivered_ = true;
    }
    // The sink runs after the lock is released, so a `report` from another thread is not held up
    // by it.
    sink_(shown);
}

} // namespace korvanel
