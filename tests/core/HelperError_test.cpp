#include "HelperError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanel {
namespace {

using Args = std::vector<HelperError::MessageArgument>;

struct TextCase {
    HelperError error;
    std::string description;
    std::string key;
    Args arguments;
};

class HelperErrorTexts : public testing::TestWithParam<TextCase> {};

TEST_P(HelperErrorTexts, DescriptionKeyAndArgumentsFollowTheCase) {
    const TextCase& c = GetParam();
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_STREQ(c.error.what(), c.description.c_str());
    EXPECT_EQ(c.error.messageKey(), c.key);
    EXPECT_EQ(c.error.messageArguments(), c.arguments);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCase, HelperErrorTexts,
    testing::Values(
        TextCase{HelperError::invalidLaunchURL("x:y"), "invalid launch URL: x:y",
                 "error-invalid-launch-url", Args{std::string("x:y")}},
        TextCase{HelperError::invalidFileURL("f"), "invalid file URL: f", "error-invalid-file-url",
                 Args{std::string("f")}},
        TextCase{HelperError::locked(std::nullopt, "L1"), "locked by another client",
                 "error-locked-other", Args{}},
        TextCase{HelperError::locked("Ann", "L1"), "locked by Ann", "error-locked-by",
                 Args{std::string("Ann")}},
        TextCase{HelperError::http(500, ""), "HTTP 500 ", "error-http",
                 Args{std::int64_t{500}, std::string()}},
        TextCase{HelperError::http(404, "not here"), "HTTP 404 not here", "error-http",
                 Args{std::int64_t{404}, std::string("not here")}},
        TextCase{HelperError::io("no HTTP response"), "no HTTP response", "error-io",
                 Args{std::string("no HTTP response")}},
        TextCase{HelperError::insecureOrigin("http://a"), "insecure origin: http://a",
                 "error-insecure-origin", Args{std::string("http://a")}},
        TextCase{HelperError::originDenied("https://a"), "origin not allowed: https://a",
                 "error-origin-denied", Args{std::string("https://a")}},
        TextCase{HelperError::unauthorized(), "401 ticket expired", "error-unauthorized", Args{}},
        TextCase{HelperError::conflict(), "conflict", "error-conflict", Args{}},
        TextCase{HelperError::preconditionFailed(), "412 server revision changed",
                 "error-precondition", Args{}},
        TextCase{HelperError::unreadable(), "file not readable", "error-unreadable", Args{}},
        TextCase{HelperError::unsignedConfig(), "Korvanel config signature missing or invalid",
                 "error-unsigned-config", Args{}}));

TEST(HelperError, TheLockIdentifierTakesPartInEqualityButInNoText) {
    const HelperError first = HelperError::locked("Ann", "lock-1");
    const HelperError second = HelperError::locked("Ann", "lock-2");
    EXPECT_NE(first, second);
    EXPECT_EQ(first, HelperError::locked("Ann", "lock-1"));
    EXPECT_EQ(first.description().find("lock-1"), std::string::npos);
    EXPECT_EQ(first.messageArguments(), second.messageArguments());
}

TEST(HelperError, EqualityNeedsTheSameCaseAndPayload) {
    EXPECT_EQ(HelperError::io("a"), HelperError::io("a"));
    EXPECT_NE(HelperError::io("a"), HelperError::io("b"));
    EXPECT_NE(HelperError::io("a"), HelperError::invalidFileURL("a"));
    EXPECT_NE(HelperError::http(500, "a"), HelperError::http(502, "a"));
    EXPECT_EQ(HelperError::conflict(), HelperError::conflict());
}

TEST(HelperError, IsCaughtAsAStandardException) {
    try {
        throw HelperError::insecureOrigin("http://a");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "insecure origin: http://a");
    }
}

} // namespace
} // namespace korvanel
