#pragma once

#include <QSocketNotifier>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace korvanel {

namespace detail {

// One piece of work queued for the main thread; Asio's handlers may only be
// moved, never copied.
class MainWork {
  public:
    virtual ~MainWork() = default;
    virtual void run() = 0;
};

template <typename Function> class MainWorkOf final : public MainWork {
  public:
    explicit MainWorkOf(Function function) : function_(std::move(function)) {}
    void run() override { std::move(function_)(); }

  private:
    Function function_;
};

// The queue itself, shared by its owner on the main thread and by every copy
// of the executor: a thread that posts after the owner went away finds a
// closed queue, not freed memory. The mutex orders the hand-over between
// threads; the eventfd only wakes the main thread's event loop.
class MainQueueState : public asio::execution_context {
  public:
    using Batch = std::deque<std::unique_ptr<MainWork>>;

    MainQueueState();
    ~MainQueueState();
    MainQueueState(const MainQueueState&) = delete;
    MainQueueState& operator=(const MainQueueState&) = delete;

    // Queues `work`; once closed, destroys it on the calling thread instead.
    void post(std::unique_ptr<MainWork> work);
    // Everything queued so far, taken on the main thread when it wakes.
    Batch take();
    // From now on nothing is queued; returns what was, for its owner to drop.
    Batch close();
    bool closed();
    int eventFd() const { return eventFd_; }

  private:
    std::mutex mutex_;
    Batch queue_;
    bool closed_ = false;
    int eventFd_;
};

} // namespace detail

// An Asio executor that runs work on the Qt event loop of the thread that
// created its MainQueue (the main thread), so that a main-thread task is a
// coroutine spawned here: it may `co_await` the session engine and resumes on
// the main thread afterwards. Work is always queued, never run inline. Any
// thread may post at any time: once the queue is closed, posted work is
// destroyed without running.
//
//   asio::co_spawn(main, [&]() -> asio::awaitable<void> {
//       auto sessions = co_await engine.all(); // back on the main thread here
//   }, asio::detached);
class MainExecutor {
  public:
    explicit MainExecutor(std::shared_ptr<detail::MainQueueState> state)
        : state_(std::move(state)) {}

    // Services such as timers are not used on this executor; the context
    // only satisfies Asio's executor requirements.
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *state_; }
    static constexpr asio::execution::blocking_t::never_t
    query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }

    template <typename Function> void execute(Function&& function) const {
        using Work = detail::MainWorkOf<std::decay_t<Function>>;
        state_->post(std::make_unique<Work>(std::forward<Function>(function)));
    }

    bool operator==(const MainExecutor& other) const noexcept { return state_ == other.state_; }
    bool operator!=(const MainExecutor& other) const noexcept { return !(*this == other); }

  private:
    std::shared_ptr<detail::MainQueueState> state_;
};

// The main thread's queue of work from any thread. Created, closed and
// destroyed on the main thread, whose event loop runs the work in the order
// it was posted. Work queued while earlier work runs waits for the next turn
// of the event loop, so a task that keeps posting cannot starve Qt's events.
class MainQueue {
  public:
    MainQueue();
    // Closes the queue.
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    MainExecutor executor() const { return MainExecutor(state_); }

    // Destroys the work still queued without running it, and every later
    // post as it comes. An owner whose parts the work refers to closes the
    // queue after stopping its other threads and before its parts go away.
    void close();

  private:
    void runQueued();

    std::shared_ptr<detail::MainQueueState> state_;
    QSocketNotifier notifier_;
};

} // namespace korvanel
