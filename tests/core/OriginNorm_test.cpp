#include "OriginNorm.h"

#include "HelperError.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvanel {
namespace {

using namespace std::string_literals;

struct ParseCase {
    std::string input;
    std::optional<std::string> normal;
};

class OriginNormParse : public testing::TestWithParam<ParseCase> {};

TEST_P(OriginNormParse, GivesTheNormalFormThatParsesAgainToItself) {
    const auto normal = OriginNorm::parse(GetParam().input);
    EXPECT_EQ(normal, GetParam().normal);
    if (normal) {
        EXPECT_EQ(OriginNorm::parse(*normal), normal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, OriginNormParse,
    testing::Values(ParseCase{" \tHTTPS://Files.Example.COM:443/a/b?q=1#frag\n",
                              "https://files.example.com"},
                    ParseCase{"https://example.com/", "https://example.com"},
                    ParseCase{"https://example.com:8443", "https://example.com:8443"},
                    ParseCase{"http://example.com:443", "http://example.com:443"},
                    ParseCase{"http://example.com:80/x", "http://example.com"},
                    ParseCase{"https://example.com:0", "https://example.com:0"},
                    ParseCase{"https://example.com:65535", "https://example.com:65535"},
                    ParseCase{"https://example.com:00443", "https://example.com"},
                    ParseCase{"https://example.com:", "https://example.com"},
                    ParseCase{"https://user:secret@example.com", "https://example.com"},
                    ParseCase{"http://localhost:3000", "http://127.0.0.1:3000"},
                    ParseCase{"http://LOCALHOST:3000", "http://127.0.0.1:3000"},
                    ParseCase{"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
                    ParseCase{"http://[::1]:3000", "http://127.0.0.1:3000"},
                    ParseCase{"http://[FE80::1]:8080/", "http://[fe80::1]:8080"},
                    ParseCase{"https://[2001:DB8::7]", "https://[2001:db8::7]"},
                    ParseCase{"https://[v1.Fut]", "https://[v1.fut]"},
                    ParseCase{"ftp://Example.com:21", "ftp://example.com:21"},
                    ParseCase{"wss://example.com:443", "wss://example.com:443"},
                    ParseCase{"https://ex%41mple.com", "https://ex%41mple.com"}));

INSTANTIATE_TEST_SUITE_P(
    Refused, OriginNormParse,
    testing::Values(ParseCase{"", std::nullopt}, ParseCase{"   ", std::nullopt},
                    ParseCase{"example.com", std::nullopt},
                    ParseCase{"example.com:443", std::nullopt}, ParseCase{"https://", std::nullopt},
                    ParseCase{"https:///path", std::nullopt},
                    ParseCase{"https://:443", std::nullopt},
                    ParseCase{"/relative/path", std::nullopt},
                    ParseCase{"https://example.com:65536", std::nullopt},
                    ParseCase{"https://example.com:99999999999999999999999", std::nullopt},
                    ParseCase{"https://exa mple.com", std::nullopt},
                    ParseCase{"https://example.com\0.evil.net"s, std::nullopt},
                    ParseCase{"https://\xff\xfe.com", std::nullopt},
                    ParseCase{"https://bücher.example", std::nullopt},
                    ParseCase{"https://[::1", std::nullopt}));

TEST(OriginNorm, HugeInputIsRefusedOrNormalisedWithoutTrouble) {
    EXPECT_EQ(OriginNorm::parse("https://" + std::string(1 << 20, 'a') + ":8443"),
              "https://" + std::string(1 << 20, 'a') + ":8443");
    EXPECT_EQ(OriginNorm::parse("https://a:" + std::string(1 << 20, '9')), std::nullopt);
    EXPECT_EQ(OriginNorm::parse(std::string(1 << 20, '[')), std::nullopt);
}

TEST(OriginNorm, RequireSecureAcceptsHttpsAndLoopbackHttp) {
    for (const char* origin :
         {"https://example.com", "https://10.0.0.1:8443", "http://127.0.0.1", "http://localhost:80",
          "http://[::1]:3000", " HTTP://LocalHost:9 "}) {
        EXPECT_NO_THROW(OriginNorm::requireSecure(origin)) << origin;
    }
}

TEST(OriginNorm, RequireSecureRefusesEverythingElseWithTheTextPassedIn) {
    for (const char* origin :
         {"http://example.com", "http://127.0.0.2", "http://[fe80::1]", "ftp://localhost",
          "wss://example.com", "example.com", "https://", " not an origin "}) {
        try {
            OriginNorm::requireSecure(origin);
            ADD_FAILURE() << origin << " was taken as secure";
        } catch (const HelperError& e) {
            EXPECT_EQ(e, HelperError::insecureOrigin(origin));
        }
    }
}

TEST(OriginNorm, SameHostIgnoresSchemeAndPort) {
    EXPECT_TRUE(OriginNorm::sameHost("https://example.com", "https://EXAMPLE.com:8443/x"));
    EXPECT_TRUE(OriginNorm::sameHost("http://example.com", "https://example.com"));
    EXPECT_TRUE(OriginNorm::sameHost("http://localhost:1", "http://[::1]:2"));
    EXPECT_FALSE(OriginNorm::sameHost("https://example.com", "https://www.example.com"));
    EXPECT_FALSE(OriginNorm::sameHost("https://example.com", "example.com"));
    EXPECT_FALSE(OriginNorm::sameHost("nothing", "nothing"));
}

TEST(OriginNorm, MatchesComparesNormalForms) {
    EXPECT_TRUE(OriginNorm::matches("HTTPS://Example.com:443/", "https://example.com"));
    EXPECT_TRUE(OriginNorm::matches("not an origin", "neither is this"));
    EXPECT_FALSE(OriginNorm::matches("https://example.com", "not an origin"));
    EXPECT_FALSE(OriginNorm::matches("https://example.com", "http://example.com"));
    EXPECT_FALSE(OriginNorm::matches("https://example.com", "https://example.com:8443"));
}

TEST(OriginNorm, LoopbackHostsAreTheThreeSpellings) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "::1"}) {
        EXPECT_TRUE(OriginNorm::isLoopbackHost(host)) << host;
    }
    for (const char* host : {"", "127.0.0.2", "[::1]", "localhost.", "0:0:0:0:0:0:0:1"}) {
        EXPECT_FALSE(OriginNorm::isLoopbackHost(host)) << host;
    }
}

} // namespace
} // namespace korvanel
