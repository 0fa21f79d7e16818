#include "MainExecutor.h"

#include <QCoreApplication>
#include <QTimer>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace korvanel {
namespace {

TEST(MainExecutor, taskResumesOnTheMainThreadAfterAwaitingAnotherThread) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    asio::io_context mainContext; // only to satisfy the executor requirements
    MainExecutor main(&app, mainContext);

    asio::io_context worker;
    auto guard = asio::make_work_guard(worker);
    std::thread workerThread([&] { worker.run(); });
    auto strand = asio::make_strand(worker);

    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> seen;
    int counter = 0; // touched only on the main thread and, in order, on the strand

    auto onStrand = [&]() -> asio::awaitable<int> {
        seen.push_back(std::this_thread::get_id());
        co_return ++counter;
    };
    asio::co_spawn(
        main,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                const int value = co_await asio::co_spawn(strand, onStrand, asio::use_awaitable);
                EXPECT_EQ(value, i + 1);
                seen.push_back(std::this_thread::get_id());
            }
            app.quit();
        },
        asio::detached);

    QTimer failSafe;
    failSafe.setSingleShot(true);
    QObject::connect(&failSafe, &QTimer::timeout, &app, [&] {
        ADD_FAILURE() << "the task did not finish";
        app.quit();
    });
    failSafe.start(20000);
    app.exec();

    guard.reset();
    workerThread.join();
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            EXPECT_NE(seen[i], mainThread);
        } else {
            EXPECT_EQ(seen[i], mainThread);
        }
    }
}

} // namespace
} // namespace korvanel
