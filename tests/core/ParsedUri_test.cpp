#include "ParsedUri.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvanel {
namespace {

std::string_view textOf(const UriTextRangeA& range) {
    return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

TEST(UriArena, PassesUriparsersOwnChecksOfAMemoryManager) {
    UriArena arena;
    EXPECT_EQ(uriTestMemoryManager(arena.manager()), URI_SUCCESS);
}

// A URL whose parse needs more than the arena holds spills to the heap and
// still comes out whole (the sanitizers check the frees).
TEST(ParsedUri, ParsesShortAndLongUrlsAlike) {
    for (const int segments : {1, 3, 200}) {
        std::string url = "https://[2001:db8::1]:8443";
        for (int i = 0; i < segments; ++i) {
            url += "/s" + std::to_string(i);
        }
        url += "?q=1";
        SCOPED_TRACE(url);
        const ParsedUri parsed(url);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(textOf(parsed.uri().hostText), "2001:db8::1");
        ASSERT_NE(parsed.uri().hostData.ip6, nullptr);
        EXPECT_EQ(parsed.uri().hostData.ip6->data[0], 0x20);
        int seen = 0;
        for (const UriPathSegmentA* s = parsed.uri().pathHead; s != nullptr; s = s->next) {
            EXPECT_EQ(textOf(s->text), "s" + std::to_string(seen));
            ++seen;
        }
        EXPECT_EQ(seen, segments);
        EXPECT_EQ(textOf(parsed.uri().query), "q=1");
    }
    EXPECT_FALSE(ParsedUri("https://[::1").ok());
}

} // namespace
} // namespace korvanel
