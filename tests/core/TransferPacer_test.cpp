#include "TransferPacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvanel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that moves only when the test says so, and the receiving thread's
// timers on it: a task runs once the clock has reached its time.
class FakeTime {
  public:
    TransferPacer::Clock clock() {
        return [this] { return now_; };
    }
    TransferPacer::Schedule schedule() {
        return [this](milliseconds delay, std::function<void()> task) {
            tasks_.emplace(now_ + delay, std::move(task));
        };
    }
    // Moves the clock to `at` (from the start), running every task that
    // falls due on the way at its own time.
    void advanceTo(milliseconds at) {
        const TimePoint target = start_ + at;
        while (!tasks_.empty() && tasks_.begin()->first <= target) {
            auto task = tasks_.extract(tasks_.begin());
            now_ = std::max(now_, task.key());
            task.mapped()();
        }
        now_ = target;
    }
    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - start_); }

  private:
    const TimePoint start_ = TimePoint{} + std::chrono::hours(1);
    TimePoint now_ = start_;
    std::multimap<TimePoint, std::function<void()>> tasks_;
};

struct Delivery {
    milliseconds at;
    std::vector<TransferActivity> shown;
};

class TransferPacerTest : public ::testing::Test {
  protected:
    TransferActivity activity(std::uint64_t transfer, TransferDirection direction,
                              std::int64_t done = 0, std::int64_t total = 0) {
        TransferActivity a;
        a.transfer = transfer;
        a.sessionId = "s" + std::to_string(transfer);
        a.filename = "file" + std::to_string(transfer);
        a.direction = direction;
        a.progress = {done, total};
        return a;
    }
    void event(TransferEvent::Kind kind, const TransferActivity& a) {
        pacer.report(TransferEvent{kind, a});
    }

    FakeTime time;
    std::vector<Delivery> deliveries;
    TransferPacer pacer{[this](const std::vector<TransferActivity>& shown) {
                            deliveries.push_back({time.elapsed(), shown});
                        },
                        time.schedule(), TransferPacer::Timing{250ms, 1000ms}, time.clock()};
};

// A transfer over within the threshold is never shown; a longer one shows
// from the threshold on with its latest progress, and goes once it ends.
TEST_F(TransferPacerTest, ShowsOnlyTransfersThatOutlastTheThreshold) {
    using Kind = TransferEvent::Kind;
    const auto down = TransferDirection::download;
    event(Kind::started, activity(1, down));
    event(Kind::started, activity(2, TransferDirection::upload));
    time.advanceTo(100ms);
    event(Kind::moved, activity(1, down, 10, 100));
    time.advanceTo(500ms);
    event(Kind::moved, activity(2, TransferDirection::upload, 5, 10));
    time.advanceTo(800ms);
    event(Kind::ended, activity(2, TransferDirection::upload));
    time.advanceTo(999ms);
    EXPECT_TRUE(deliveries.empty());

    time.advanceTo(1000ms);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].shown, std::vector{activity(1, down, 10, 100)});

    time.advanceTo(1100ms);
    event(Kind::moved, activity(1, down, 50, 100));
    time.advanceTo(1249ms);
    EXPECT_EQ(deliveries.size(), 1u) << "a second update within the interval";
    time.advanceTo(1250ms);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].shown, std::vector{activity(1, down, 50, 100)});

    time.advanceTo(1300ms);
    event(Kind::ended, activity(1, down));
    event(Kind::moved, activity(1, down, 60, 100)); // a late report, after the end
    time.advanceTo(1500ms);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[2].at, 1500ms);
    EXPECT_TRUE(deliveries[2].shown.empty());
    time.advanceTo(5000ms);
    EXPECT_EQ(deliveries.size(), 3u);
}

// However often the transport reports, the receiver hears at most once per
// interval, and the last state always reaches it.
TEST_F(TransferPacerTest, HandsOnAtMostOneUpdatePerIntervalAndTheLastState) {
    using Kind = TransferEvent::Kind;
    const auto up = TransferDirection::upload;
    event(Kind::started, activity(7, up));
    for (int t = 10; t <= 3005; t += 10) {
        time.advanceTo(milliseconds(t));
        event(Kind::moved, activity(7, up, t, 3005));
    }
    time.advanceTo(4000ms);

    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.front().at, 1000ms);
    for (size_t i = 1; i < deliveries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(deliveries[i].at - deliveries[i - 1].at, 250ms);
        ASSERT_EQ(deliveries[i].shown.size(), 1u);
        EXPECT_GT(deliveries[i].shown[0].progress.done, deliveries[i - 1].shown[0].progress.done);
    }
    EXPECT_LE(deliveries.size(), 10u); // 1 s, then every 250 ms until 3.25 s
    EXPECT_EQ(deliveries.back().shown, std::vector{activity(7, up, 3000, 3005)});
    EXPECT_EQ(deliveries.back().shown[0].percent(), 99);
}

} // namespace
} // namespace korvanel
