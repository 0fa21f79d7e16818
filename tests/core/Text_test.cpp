/*
 * Tests the Text helpers: trimming, ASCII lower-casing, UTF-8 checking and repair, and squeezing
 * text into one bounded line. Table-driven suites feed input and expected pairs through each
 * helper. The UTF-8 suite also ties the checker to the repairer: whatever the repairer returns
 * must pass the checker. The one-line test checks every result against both its byte bound and
 * UTF-8 validity.
 */
#include "Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanel {
namespace {

using namespace std::string_literals;

struct TrimCase {
    std::string input;
    std::string expected;
};

class TextTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(TextTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(Text::trim(GetParam().input), GetParam().expected);
}

// Cases with an embedded NUL need the s suffix, since a plain literal would end at the NUL; " a\0b
// "s keeps all five bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextTrim,
    testing::Values(TrimCase{"", ""}, TrimCase{" \t\r\n", ""}, TrimCase{"  a b  ", "a b"},
                    // no-break space, ideographic space, line and paragraph separators
                    TrimCase{"\u00A0\u3000x\u2028\u2029", "x"},
                    TrimCase{"\xc2\x85next line\v\f", "next line"},
                    // a zero-width space is a format character, not white space
                    TrimCase{"\u200Bx\u200B", "\u200Bx\u200B"}, TrimCase{" a\0b "s, "a\0b"s},
                    // bytes that are not UTF-8 stop the trimming where they stand
                    TrimCase{" \xff x \xfe ", "\xff x \xfe"}, TrimCase{" \xe2\x80 ", "\xe2\x80"}));

// Only A to Z change; multi-byte letters and the stray byte \xff come back byte for byte.
TEST(Text, AsciiLowerLeavesEverythingButAsciiLettersAlone) {
    EXPECT_EQ(Text::asciiLower("HTTPS://Ex-AMPLE.com:80"), "https://ex-ample.com:80");
    EXPECT_EQ(Text::asciiLower("ÄÖÜ \xff Z"), "ÄÖÜ \xff z");
}

struct Utf8Case {
    std::string bytes;
    bool valid;
    std::string repaired;
};

class TextUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(TextUtf8, ValidityAndRepairAgree) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(Text::isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(Text::toValidUtf8(c.bytes), c.repaired);
    // Whatever repair returns must itself validate, whatever the input was.
    EXPECT_TRUE(Text::isValidUtf8(Text::toValidUtf8(c.bytes)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextUtf8,
    testing::Values(Utf8Case{"", true, ""}, Utf8Case{"plain", true, "plain"},
                    Utf8Case{"ä€𝄞", true, "ä€𝄞"}, Utf8Case{"a\0b"s, true, "a\0b"s},
                    Utf8Case{"a\xffz", false, "a\uFFFDz"},
                    Utf8Case{"\xc0\xaf", false, "\uFFFD\uFFFD"},           // overlong "/"
                    Utf8Case{"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"}, // a surrogate
                    Utf8Case{"\xe2\x82", false, "\uFFFD"},                 // cut short
                    Utf8Case{"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"}));

struct OneLineCase {
    const char* name;
    std::string text;
    size_t maxBytes;
    std::string expected;
};

// Cuts count bytes, and the ellipsis costs three. "abcdefg" at 6 keeps "abc" plus the ellipsis.
// For "ab€cdef" at 7, keeping the three-byte euro sign would take 2+3+3 = 8 bytes, so the cut
// falls back to "ab…" (5 bytes). At 8 bytes the euro sign fits.
TEST(Text, OneLineLeavesNoLineBreakOrControlAndBoundsTheLength) {
    const std::vector<OneLineCase> cases = {
        {"plain", "HTTP 500 disk full", 100, "HTTP 500 disk full"},
        {"line breaks and tabs", "a\r\nb\tc\vd\fe", 100, "a  b c d e"},
        {"Unicode line breaks", "a\u0085b\u2028c\u2029d", 100, "a b c d"},
        {"other controls", "a\0b\x1b[0m\x7f\u009b"s, 100, "a\uFFFDb\uFFFD[0m\uFFFD\uFFFD"},
        {"format characters stay", "a\u200Db\u00ADc", 100, "a\u200Db\u00ADc"},
        {"invalid UTF-8", "a\xff\nb", 100, "a\uFFFD b"},
        {"exactly the limit", "abcdef", 6, "abcdef"},
        {"one byte over", "abcdefg", 6, "abc\u2026"},
        // never half a character before the ellipsis
        {"cut inside a character", "ab\u20ACcdef", 7, "ab\u2026"},
        {"cut after a character", "ab\u20ACcdef", 8, "ab\u20AC\u2026"},
    };
    for (const OneLineCase& c : cases) {
        // Names the failing case, since every case runs in one test body.
        SCOPED_TRACE(c.name);
        const std::string result = Text::oneLine(c.text, c.maxBytes);
        EXPECT_EQ(result, c.expected);
        EXPECT_LE(result.size(), c.maxBytes);
        EXPECT_TRUE(Text::isValidUtf8(result));
    }
}

} // namespace
} // namespace korvanel
