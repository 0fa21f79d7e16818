#include "HelperError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanel {
namespace {

using Args = std::vector<HelperError::MessageArgument>;

// The shell looks every key up in the message tables and fills the arguments
// in this order; a renamed key or a swapped argument shows the user a broken
// message.
TEST(HelperError, EachCaseHasItsMessageKeyAndArgumentOrder) {
    struct Case {
        HelperError error;
        std::string key;
        Args arguments;
    };
    const std::vector<Case> cases = {
        {HelperError::invalidLaunchURL("x:y"), "error-invalid-launch-url", {std::string("x:y")}},
        {HelperError::invalidFileURL("f"), "error-invalid-file-url", {std::string("f")}},
        {HelperError::locked(std::nullopt, "L1"), "error-locked-other", {}},
        {HelperError::locked("Ann", "L1"), "error-locked-by", {std::string("Ann")}},
        {HelperError::http(404, "not here"),
         "error-http",
         {std::int64_t{404}, std::string("not here")}},
        {HelperError::io("no HTTP response"), "error-io", {std::string("no HTTP response")}},
        {HelperError::insecureOrigin("http://a"),
         "error-insecure-origin",
         {std::string("http://a")}},
        {HelperError::originDenied("https://a"), "error-origin-denied", {std::string("https://a")}},
        {HelperError::unauthorized(), "error-unauthorized", {}},
        {HelperError::conflict(), "error-conflict", {}},
        {HelperError::preconditionFailed(), "error-precondition", {}},
        {HelperError::unreadable(), "error-unreadable", {}},
        {HelperError::unsignedConfig(), "error-unsigned-config", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.error.messageKey(), c.key);
        EXPECT_EQ(c.error.messageArguments(), c.arguments);
    }
}

// These descriptions end up in a session's last error, where the menu and the
// recovery dialog show them as they are.
TEST(HelperError, DescriptionsThatSessionsKeep) {
    const std::vector<std::pair<HelperError, std::string>> cases = {
        {HelperError::unauthorized(), "401 ticket expired"},
        {HelperError::preconditionFailed(), "412 server revision changed"},
        {HelperError::locked("Ann", "L1"), "locked by Ann"},
        {HelperError::locked(std::nullopt, "L1"), "locked by another client"},
        {HelperError::http(500, "boom"), "HTTP 500 boom"},
        {HelperError::http(500, ""), "HTTP 500 "},
    };
    for (const auto& [error, description] : cases) {
        SCOPED_TRACE(description);
        EXPECT_EQ(error.description(), description);
        // Callers that catch std::exception read the same text.
        EXPECT_STREQ(static_cast<const std::exception&>(error).what(), description.c_str());
    }
}

TEST(HelperError, TheLockIdentifierTakesPartInEqualityButInNoText) {
    const HelperError first = HelperError::locked("Ann", "lock-1");
    const HelperError second = HelperError::locked("Ann", "lock-2");
    EXPECT_NE(first, second);
    EXPECT_EQ(first, HelperError::locked("Ann", "lock-1"));
    EXPECT_EQ(first.description().find("lock-1"), std::string::npos);
    EXPECT_EQ(first.messageArguments(), second.messageArguments());
}

} // namespace
} // namespace korvanel
