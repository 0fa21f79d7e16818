#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace korvanel::test {

// Runs one awaitable on `io` to its end and returns its result or rethrows
// its exception. A fail-safe timer stops the loop and throws instead of
// letting a stuck transfer hang the test.
template <typename T>
T awaitFor(asio::io_context& io, asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::steady_timer failSafe(io, limit);
    failSafe.async_wait([&](std::error_code ec) {
        if (!ec) {
            io.stop();
        }
    });
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        done = true;
        error = e;
        if (!e) {
            result.emplace(std::move(value));
        }
        failSafe.cancel();
    });
    io.restart();
    io.run();
    if (!done) {
        throw std::runtime_error("the awaited operation did not finish in time");
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*result);
}

// The same for an awaitable without a result.
inline void awaitFor(asio::io_context& io, asio::awaitable<void> task,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    awaitFor(io, wrapped(std::move(task)), limit);
}

} // namespace korvanel::test
