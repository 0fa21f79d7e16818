#pragma once

#include "L10n.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvanel {

// The one error type of the core: a closed set of cases, each with its own
// payload. `description()` is the diagnostic text written to logs and to a
// session's last error; `userMessage()` is the localised text the shell shows
// the user, made from `messageKey()` and `messageArguments()`.
class HelperError : public std::exception {
  public:
    enum class Case {
        invalidLaunchURL,
        invalidFileURL,
        locked,
        http,
        io,
        insecureOrigin,
        originDenied,
        unauthorized,
        conflict,
        preconditionFailed,
        unreadable,
        unsignedConfig,
    };

    // One argument of a localised message: the HTTP status is an integer,
    // everything else is text.
    using MessageArgument = L10n::Argument;

    static HelperError invalidLaunchURL(std::string text);
    static HelperError invalidFileURL(std::string text);
    static HelperError locked(std::optional<std::string> owner, std::optional<std::string> lock);
    static HelperError http(std::int64_t statusCode, std::string body);
    static HelperError io(std::string text);
    static HelperError insecureOrigin(std::string text);
    static HelperError originDenied(std::string text);
    static HelperError unauthorized();
    static HelperError conflict();
    static HelperError preconditionFailed();
    static HelperError unreadable();
    static HelperError unsignedConfig();

    Case kind() const { return kind_; }

    // The text payload of the text cases, and the body of `http`.
    const std::string& text() const { return text_; }
    // The payload of `locked`; the lock identifier is never shown in a text.
    const std::optional<std::string>& owner() const { return owner_; }
    const std::optional<std::string>& lock() const { return lock_; }
    // The status code of `http`, zero for every other case.
    std::int64_t statusCode() const { return statusCode_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    std::string messageKey() const;
    std::vector<MessageArgument> messageArguments() const;
    std::string userMessage() const;

    bool operator==(const HelperError& other) const;

  private:
    explicit HelperError(Case kind);
    static HelperError withText(Case kind, std::string text);
    static HelperError plain(Case kind);
    void describe();

    Case kind_;
    std::string text_;
    std::optional<std::string> owner_;
    std::optional<std::string> lock_;
    std::int64_t statusCode_ = 0;
    std::string description_;
};

} // namespace korvanel
