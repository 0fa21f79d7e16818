#pragma once

#include "HelperError.h"

#include <asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvanel {

// Thrown when an operation resumes after a wait and finds that its session
// has ended meanwhile. It is no failure of the call that waited: `attempt`
// lets it through, and every public operation of the session engine ends
// quietly on it.
struct SessionGone {};

// What a failed call threw, kept so that it can be judged and recorded
// before it is thrown on.
class Failure {
  public:
    // Only inside a handler: the exception being handled.
    static Failure current();

    // The core's own error; absent for anything else.
    const std::optional<HelperError>& error() const { return error_; }
    bool is(HelperError::Case kind) const { return error_ && error_->kind() == kind; }
    // The error's text for logs and a session's last error, with `token`
    // blanked out should a server have echoed it.
    std::string describe(const std::optional<std::string>& token) const;
    [[noreturn]] void rethrow() const { std::rethrow_exception(thrown_); }
    // Whether what was thrown is an `E` (or derives from one).
    template <typename E> bool holds() const {
        try {
            rethrow();
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }

  private:
    Failure(std::exception_ptr thrown, std::optional<HelperError> error, std::string text)
        : thrown_(std::move(thrown)), error_(std::move(error)), text_(std::move(text)) {}

    std::exception_ptr thrown_;
    std::optional<HelperError> error_;
    std::string text_;
};

// The value of a call, or its failure.
template <typename T> class Outcome {
  public:
    explicit Outcome(T value) : result_(std::in_place_index<0>, std::move(value)) {}
    explicit Outcome(Failure failure) : result_(std::in_place_index<1>, std::move(failure)) {}

    explicit operator bool() const { return result_.index() == 0; }
    T& value() { return std::get<0>(result_); }
    const T& value() const { return std::get<0>(result_); }
    const Failure& failure() const { return std::get<1>(result_); }

  private:
    std::variant<T, Failure> result_;
};

template <> class Outcome<void> {
  public:
    Outcome() = default;
    explicit Outcome(Failure failure) : failure_(std::move(failure)) {}

    explicit operator bool() const { return !failure_; }
    const Failure& failure() const { return *failure_; }

  private:
    std::optional<Failure> failure_;
};

// Runs `call` and returns its value or what it threw, so that the caller
// judges a failure in plain code instead of a handler (a handler cannot wait).
template <typename Call> auto attemptNow(Call&& call) -> Outcome<std::invoke_result_t<Call&>> {
    using T = std::invoke_result_t<Call&>;
    try {
        if constexpr (std::is_void_v<T>) {
            call();
            return Outcome<void>();
        } else {
            return Outcome<T>(call());
        }
    } catch (const SessionGone&) {
        throw;
    } catch (...) {
        return Outcome<T>(Failure::current());
    }
}

// The same for a call that waits.
template <typename T> asio::awaitable<Outcome<T>> attempt(asio::awaitable<T> call) {
    std::optional<Failure> failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(call);
            co_return Outcome<void>();
        } else {
            co_return Outcome<T>(co_await std::move(call));
        }
    } catch (const SessionGone&) {
        throw;
    } catch (...) {
        failure = Failure::current();
    }
    co_return Outcome<T>(std::move(*failure));
}

} // namespace korvanel
