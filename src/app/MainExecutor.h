#pragma once

#include <QMetaObject>
#include <QObject>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <memory>
#include <utility>

namespace korvanel {

// An Asio executor that runs work on the Qt event loop of `target`'s thread
// (the main thread), so that a main-thread task is a coroutine spawned here:
// it may `co_await` the session engine and resumes on the main thread
// afterwards. Work is always queued, never run inline. `target` must outlive
// every call of `execute` (stop the threads that may still complete work
// first); work already queued when it is destroyed is dropped.
//
//   asio::co_spawn(main, [&]() -> asio::awaitable<void> {
//       auto sessions = co_await engine.all(); // back on the main thread here
//   }, asio::detached);
class MainExecutor {
  public:
    // `context` only satisfies Asio's executor requirements (services such
    // as timers are not used on this executor); both must outlive the work.
    MainExecutor(QObject* target, asio::execution_context& context)
        : target_(target), context_(&context) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t::never_t
    query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }

    template <typename Function> void execute(Function&& function) const {
        // Qt copies the functor; Asio's handlers may only be moved.
        auto work = std::make_shared<std::decay_t<Function>>(std::forward<Function>(function));
        QMetaObject::invokeMethod(
            target_, [work] { (*work)(); }, Qt::QueuedConnection);
    }

    bool operator==(const MainExecutor& other) const noexcept {
        return target_ == other.target_ && context_ == other.context_;
    }
    bool operator!=(const MainExecutor& other) const noexcept { return !(*this == other); }

  private:
    QObject* target_;
    asio::execution_context* context_;
};

} // namespace korvanel
