#pragma once

#include "TransferActivity.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace korvanel {

// How often progress is handed on, and how long a transfer runs before it
// shows at all.
struct TransferPacing {
    std::chrono::milliseconds interval{250}; // four updates a second at most
    std::chrono::milliseconds threshold{1000};
};

// Decides what the user sees of running transfers. A transfer shows only once
// it has run for the threshold: most files arrive before anyone could read a
// percentage, and a flash of progress would only distract. What shows is
// handed on at most once per interval, however fast the transport reports,
// so the receiving thread (the desktop's main thread) stays idle; the last
// state of every transfer still arrives, and one that ends is taken away.
//
// Events come from any thread through `report`. Everything the pacer hands
// on runs through `schedule` on the receiving thread, which calls `sink` with
// the transfers to show, oldest first, each time that list changes.
class TransferPacer {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Runs `task` on the receiving thread once `delay` has passed; may be
    // called from any thread, and must not run `task` before returning.
    using Schedule =
        std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    using Sink = std::function<void(const std::vector<TransferActivity>& shown)>;

    using Timing = TransferPacing;

    TransferPacer(Sink sink, Schedule schedule, Timing timing = {},
                  Clock now = &std::chrono::steady_clock::now);
    TransferPacer(const TransferPacer&) = delete;
    TransferPacer& operator=(const TransferPacer&) = delete;

    void report(const TransferEvent& event);

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Running {
        TransferActivity activity;
        TimePoint started;
    };

    // Has `deliver` run no later than `due`; one wake-up covers all earlier
    // requests. Called with the lock held.
    void wakeAt(TimePoint due, TimePoint now);
    TimePoint nextAllowed(TimePoint now) const;
    bool isShown(std::uint64_t transfer) const;
    void deliver();

    const Sink sink_;
    const Schedule schedule_;
    const Timing timing_;
    const Clock now_;

    std::mutex mutex_;
    std::map<std::uint64_t, Running> running_;
    std::vector<TransferActivity> shown_; // as last handed to the sink
    TimePoint lastDelivery_{};
    bool delivered_ = false;
    bool wakePending_ = false;
    TimePoint wakeDue_{};
};

} // namespace korvanel
