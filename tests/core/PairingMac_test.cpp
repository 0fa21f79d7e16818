#include "PairingMac.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvanel {
namespace {

// The 32 bytes 0x00..0x1f in both spellings, and 32 bytes of 0xfb, whose
// spellings differ in every "+" / "-" and "/" / "_".
const std::string stdSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string urlSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string fbStd = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";
const std::string fbUrl = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s";

const std::string origin = "https://example.com";
const std::string challenge = "Y2hhbGxlbmdlLTE2Ynl0ZXM";
// HMAC-SHA256 with key 0x00..0x1f over "v1\nhttps://example.com\nY2hhbGxlbmdlLTE2Ynl0ZXM",
// computed with an independent HMAC implementation.
const std::string expectedMac = "78711b0c672b573ce64fc745fae17264fc18d23ab09410f115e5acd9b1531402";

struct SecretCase {
    std::string input;
    std::optional<std::string> accepted;
};

class PairingMacSecret : public testing::TestWithParam<SecretCase> {};

TEST_P(PairingMacSecret, AcceptsOnlyTextThatDecodesToThirtyTwoBytes) {
    EXPECT_EQ(PairingMac::parseSecret(GetParam().input), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PairingMacSecret,
    testing::Values(SecretCase{stdSecret, stdSecret}, SecretCase{urlSecret, urlSecret},
                    SecretCase{fbStd, fbStd}, SecretCase{fbUrl, fbUrl},
                    SecretCase{"-/v7+_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s", // mixed alphabets
                               "-/v7+_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"},
                    SecretCase{" \n" + urlSecret + "\r\n\u00A0", urlSecret},
                    SecretCase{"", std::nullopt},
                    SecretCase{urlSecret.substr(0, 42), std::nullopt}, // 31 bytes
                    SecretCase{urlSecret + "AA", std::nullopt},        // 33 bytes
                    SecretCase{urlSecret.substr(0, 20) + " " + urlSecret.substr(20), std::nullopt},
                    SecretCase{urlSecret.substr(0, 42) + "!", std::nullopt},
                    SecretCase{urlSecret + "==", std::nullopt},
                    SecretCase{"=" + urlSecret, std::nullopt},
                    SecretCase{urlSecret.substr(0, 10) + "=" + urlSecret.substr(11), std::nullopt},
                    SecretCase{std::string(urlSecret).insert(5, 1, '\0'), std::nullopt},
                    SecretCase{urlSecret.substr(0, 42) + "\xc3\xa9", std::nullopt}));

TEST(PairingMac, DecodeFixedHonoursTheRequestedLength) {
    EXPECT_EQ(PairingMac::decodeFixed("AAAA", 3), "AAAA");
    EXPECT_EQ(PairingMac::decodeFixed("AAA", 2), "AAA");
    EXPECT_EQ(PairingMac::decodeFixed("AAAA", 2), std::nullopt);
    EXPECT_EQ(PairingMac::decodeFixed("A", 0), std::nullopt); // one character is never Base64
}

TEST(PairingMac, ChallengesNeedSixteenBytesAndHaveNoUpperLimit) {
    const std::string fifteen(20, 'A');
    const std::string sixteen(22, 'A');
    EXPECT_EQ(PairingMac::parseChallenge(fifteen), std::nullopt);
    EXPECT_EQ(PairingMac::parseChallenge(sixteen), sixteen);
    EXPECT_EQ(PairingMac::parseChallenge(sixteen + "=="), sixteen + "==");
    EXPECT_EQ(PairingMac::parseChallenge("  " + sixteen + "\n"), sixteen);
    const std::string huge(4 << 20, 'A');
    EXPECT_EQ(PairingMac::parseChallenge(huge), huge);
    EXPECT_EQ(PairingMac::parseChallenge(sixteen.substr(0, 11) + "." + sixteen.substr(11)),
              std::nullopt);
}

TEST(PairingMac, MessageIsVersionOriginAndChallengeOnLines) {
    EXPECT_EQ(PairingMac::message("https://a", "c"), "v1\nhttps://a\nc");
}

TEST(PairingMac, HexMacIsHmacSha256OfTheMessageKeyedWithTheSecretBytes) {
    EXPECT_EQ(PairingMac::hexMac(stdSecret, origin, challenge), expectedMac);
    EXPECT_EQ(PairingMac::hexMac(urlSecret, origin, challenge), expectedMac);
    EXPECT_EQ(PairingMac::hexMac(fbStd, origin, challenge),
              PairingMac::hexMac(fbUrl, origin, challenge));
    EXPECT_NE(PairingMac::hexMac(stdSecret, origin, challenge + "A"), expectedMac);
    EXPECT_NE(PairingMac::hexMac(stdSecret, "https://example.org", challenge), expectedMac);
    EXPECT_EQ(PairingMac::hexMac("not base64!", origin, challenge), std::nullopt);
}

TEST(PairingMac, MacsSkipsSecretsThatDoNotDecode) {
    EXPECT_TRUE(PairingMac::macs({}, origin, challenge).empty());
    const auto list = PairingMac::macs({"bad!", urlSecret, fbUrl}, origin, challenge);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], expectedMac);
    EXPECT_EQ(list[1], *PairingMac::hexMac(fbUrl, origin, challenge));
}

TEST(PairingMac, VerifyAcceptsTheRightMacInAnyLetterCaseOnly) {
    const std::vector<std::string> secrets{fbUrl, stdSecret};
    std::string upper = expectedMac;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(PairingMac::verify(expectedMac, secrets, origin, challenge));
    EXPECT_TRUE(PairingMac::verify(upper, secrets, origin, challenge));
    EXPECT_FALSE(PairingMac::verify(expectedMac.substr(1), secrets, origin, challenge));
    EXPECT_FALSE(PairingMac::verify(expectedMac + "0", secrets, origin, challenge));
    EXPECT_FALSE(PairingMac::verify(" " + expectedMac, secrets, origin, challenge));
    EXPECT_FALSE(PairingMac::verify(expectedMac, {fbUrl}, origin, challenge));
    EXPECT_FALSE(PairingMac::verify(expectedMac, secrets, "https://example.org", challenge));
}

TEST(PairingMac, VerifyWithNoUsableSecretIsFalse) {
    EXPECT_FALSE(PairingMac::verify(expectedMac, {}, origin, challenge));
    EXPECT_FALSE(PairingMac::verify("", {}, origin, challenge));
    EXPECT_FALSE(PairingMac::verify(expectedMac, {"bad!", "??"}, origin, challenge));
    EXPECT_TRUE(PairingMac::verify(expectedMac, {"bad!", urlSecret}, origin, challenge));
}

TEST(PairingMac, ConstantTimeEqualsComparesBytes) {
    EXPECT_TRUE(PairingMac::constantTimeEquals("", ""));
    EXPECT_TRUE(PairingMac::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(PairingMac::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(PairingMac::constantTimeEquals("xbc", "abc"));
    EXPECT_FALSE(PairingMac::constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(PairingMac::constantTimeEquals("", "a"));
    EXPECT_FALSE(PairingMac::constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(PairingMac, ContainsSecretComparesTheTextNotTheBytes) {
    const std::vector<std::string> stored{fbStd, stdSecret};
    EXPECT_TRUE(PairingMac::containsSecret(stored, stdSecret));
    EXPECT_TRUE(PairingMac::containsSecret(stored, fbStd));
    EXPECT_FALSE(PairingMac::containsSecret(stored, urlSecret)); // same bytes, other spelling
    EXPECT_FALSE(PairingMac::containsSecret({}, stdSecret));
}

} // namespace
} // namespace korvanel
