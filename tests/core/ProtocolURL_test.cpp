#include "ProtocolURL.h"

#include "ErrorTexts.h"
#include "HelperError.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace korvanel {
namespace {

using namespace std::string_literals;
using test::allTexts;

// 32 bytes in Base64url without padding, and the same bytes in standard Base64.
const std::string secret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string stdSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string encodedStdSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D";

HelperError parseError(const std::string& url) {
    try {
        ProtocolURL::parse(url);
    } catch (const HelperError& e) {
        return e;
    }
    ADD_FAILURE() << "accepted: " << url;
    return HelperError::io("accepted");
}

struct AcceptCase {
    std::string url;
    EnrollRequest expected;
};

class ProtocolURLAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(ProtocolURLAccepts, GivesTheNormalSiteAndTheSecretAsSent) {
    EXPECT_EQ(ProtocolURL::parse(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolURLAccepts,
    testing::Values(
        AcceptCase{"  KORVANEL-DESK:open?site=https%3A%2F%2FFiles.Example.com%2Fapp&s=" + secret +
                       "\n",
                   {"https://files.example.com", secret}},
        AcceptCase{"korvanel-desk:open?site=http://localhost:3000&s=" + secret,
                   {"http://127.0.0.1:3000", secret}},
        AcceptCase{"korvanel-desk:open?s=" + encodedStdSecret + "&site=https://a.example",
                   {"https://a.example", stdSecret}},
        AcceptCase{"korvanel-desk:?site=https://a.example&s=" + secret,
                   {"https://a.example", secret}},
        // later parts replace earlier ones; empty parts are dropped
        AcceptCase{"korvanel-desk:open?site=https://first.example&&site=https://second.example"
                   "&s=bad&s=" +
                       secret + "&",
                   {"https://second.example", secret}},
        // surrounding blanks of the secret (here encoded) are trimmed from the pairing
        AcceptCase{"korvanel-desk:open?site=https://a.example&s=%20" + secret + "%0A",
                   {"https://a.example", secret}},
        // other keys, and keys in another letter case, are ignored
        AcceptCase{"korvanel-desk:open?site=https://a.example&s=" + secret + "&S=x&URL=y&v=1",
                   {"https://a.example", secret}}));

struct RejectCase {
    std::string url;
    std::string payload;
};

class ProtocolURLRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ProtocolURLRejects, WithInvalidLaunchURLCarryingTheTrimmedURLWithoutSecret) {
    EXPECT_EQ(parseError(GetParam().url), HelperError::invalidLaunchURL(GetParam().payload));
}

const std::string good = "site=https://a.example&s=" + secret;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolURLRejects,
    testing::Values(RejectCase{"", ""}, RejectCase{" korvanel-desk:open ", "korvanel-desk:open"},
                    RejectCase{"korvanel-desk:open?", "korvanel-desk:open?"},
                    RejectCase{"korvanel-desk:open?&&", "korvanel-desk:open?&&"},
                    RejectCase{"https://a.example/?" + good,
                               "https://a.example/?site=https://a.example&s=<redacted>"},
                    RejectCase{"korvanel-desk-x:open?" + good,
                               "korvanel-desk-x:open?site=https://a.example&s=<redacted>"},
                    RejectCase{"korvanel-desk:open?" + good + "&url=",
                               "korvanel-desk:open?site=https://a.example&s=<redacted>&url="},
                    RejectCase{"korvanel-desk:open?s=" + secret, "korvanel-desk:open?s=<redacted>"},
                    RejectCase{"korvanel-desk:open?site=a.example&s=" + secret,
                               "korvanel-desk:open?site=a.example&s=<redacted>"},
                    RejectCase{"korvanel-desk:open?site=https://a.example",
                               "korvanel-desk:open?site=https://a.example"},
                    RejectCase{"korvanel-desk:open?site=https://a.example&s=" +
                                   secret.substr(0, 42),
                               "korvanel-desk:open?site=https://a.example&s=<redacted>"},
                    RejectCase{"korvanel-desk:open?site=https://a.example&s=" + secret + "AA",
                               "korvanel-desk:open?site=https://a.example&s=<redacted>"},
                    RejectCase{"korvanel-desk:open?site=https://a.example&s=not*base64",
                               "korvanel-desk:open?site=https://a.example&s=<redacted>"},
                    // a malformed escape leaves the value undecoded, which is no secret here
                    RejectCase{"korvanel-desk:open?site=https://a.example&s=%zz" + secret,
                               "korvanel-desk:open?site=https://a.example&s=<redacted>"},
                    // "#" is part of the last value, so the secret does not decode
                    RejectCase{"korvanel-desk:open?site=https://a.example&s=" + secret + "#top",
                               "korvanel-desk:open?site=https://a.example&s=<redacted>"},
                    // "+" is not a space
                    RejectCase{"korvanel-desk:open?site=https://a.example&s=+" + secret,
                               "korvanel-desk:open?site=https://a.example&s=<redacted>"},
                    // the secret is checked before the site's security
                    RejectCase{"korvanel-desk:open?site=http://a.example&s=short",
                               "korvanel-desk:open?site=http://a.example&s=<redacted>"},
                    // every value of "s" is hidden, encoded key included; the key alone has none
                    RejectCase{"korvanel-desk:open?s=one&%73=two&s&s=&site=x",
                               "korvanel-desk:open?s=<redacted>&%73=<redacted>&s&s=&site=x"},
                    RejectCase{"korvanel-desk:open?site=\xff&s=" + secret + "\xfe",
                               "korvanel-desk:open?site=\uFFFD&s=<redacted>"},
                    RejectCase{"korvanel-desk:open?site=https://a.example%00.evil&s=" + secret,
                               "korvanel-desk:open?site=https://a.example%00.evil&s=<redacted>"}));

TEST(ProtocolURL, AnInsecureSiteWithAValidSecretGivesInsecureOrigin) {
    EXPECT_EQ(parseError("korvanel-desk:open?site=HTTP://Files.Example.com:8080/x&s=" + secret),
              HelperError::insecureOrigin("http://files.example.com:8080"));
    EXPECT_EQ(parseError("korvanel-desk:open?site=ftp://localhost&s=" + secret),
              HelperError::insecureOrigin("ftp://127.0.0.1"));
}

TEST(ProtocolURL, NoSecretReachesAnyTextOfAnyError) {
    const std::string s2 = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s";
    for (const std::string& url : {
             "korvanel-desk:open?site=https://a.example&s=" + secret + "&url=x",
             "korvanel-desk:open?s=" + secret + "&s=" + s2,
             "korvanel-desk:open?%73=" + secret + "&site=nope",
             "korvanel-desk:open?site=nope&s=" + secret + "&s=" + s2 + "x",
             "https://evil.example/?s=" + secret + "&s=" + s2,
         }) {
        const std::string texts = allTexts(parseError(url));
        EXPECT_EQ(texts.find(secret), std::string::npos) << texts;
        EXPECT_EQ(texts.find(s2), std::string::npos) << texts;
    }
}

TEST(ProtocolURL, HostileInputIsRefusedCalmly) {
    const std::string manyParts = "korvanel-desk:open?" + [] {
        std::string parts;
        for (int i = 0; i < 100000; ++i) {
            parts += "k" + std::to_string(i) + "=v&";
        }
        return parts;
    }();
    EXPECT_THROW(ProtocolURL::parse(manyParts), HelperError);
    EXPECT_THROW(ProtocolURL::parse("korvanel-desk:" + std::string(4 << 20, '?')), HelperError);
    EXPECT_THROW(ProtocolURL::parse("korvanel-desk:open?site=" + std::string(1 << 20, '%')),
                 HelperError);
    EXPECT_THROW(ProtocolURL::parse("korvanel-desk:open?\0site=https://a.example&s="s + secret),
                 HelperError);
}

TEST(ProtocolURL, FormatEncodesBothValuesAndParsesBack) {
    const std::string url = ProtocolURL::format("https://Files.Example.com:443", stdSecret);
    EXPECT_EQ(url, "korvanel-desk:open?site=https%3A%2F%2FFiles.Example.com%3A443&s=" +
                       encodedStdSecret);
    EXPECT_EQ(ProtocolURL::parse(url), (EnrollRequest{"https://files.example.com", stdSecret}));
    const std::string local = ProtocolURL::format("http://[::1]:8080", secret);
    EXPECT_EQ(ProtocolURL::parse(local), (EnrollRequest{"http://127.0.0.1:8080", secret}));
}

struct EncodeCase {
    std::string input;
    std::string encoded;
};

class ProtocolURLEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(ProtocolURLEncode, KeepsLettersMarksDigitsAndUnreservedMarks) {
    EXPECT_EQ(ProtocolURL::encodeQueryValue(GetParam().input), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolURLEncode,
    testing::Values(EncodeCase{"", ""}, EncodeCase{"aZ09-._~", "aZ09-._~"},
                    EncodeCase{"a b+c/d?e=f&g#h%", "a%20b%2Bc%2Fd%3Fe%3Df%26g%23h%25"},
                    EncodeCase{"Äpfel_ß_é", "Äpfel_ß_é"}, // letters stay as they are
                    EncodeCase{"e\u0301", "e\u0301"},     // a combining mark
                    EncodeCase{"٣²Ⅻ", "٣²Ⅻ"},             // Nd, No and Nl digits
                    EncodeCase{"€ ☃ 😀", "%E2%82%AC%20%E2%98%83%20%F0%9F%98%80"},
                    EncodeCase{"\u200B\u00A0", "%E2%80%8B%C2%A0"}, EncodeCase{"\0\n"s, "%00%0A"},
                    EncodeCase{"bad \xff byte", "bad \xff byte"})); // not UTF-8: unchanged

} // namespace
} // namespace korvanel
