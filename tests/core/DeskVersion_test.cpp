#include "DeskVersion.h"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

TEST(DeskVersion, FallsBackToOnePointZeroWhenNoVersionWasCompiledIn) {
    EXPECT_EQ(DeskVersion::shortVersionFrom(""), "1.0");
    EXPECT_EQ(DeskVersion::shortVersionFrom(" \n"), "1.0");
    EXPECT_EQ(DeskVersion::shortVersionFrom("2.3.1"), "2.3.1");
}

TEST(DeskVersion, ShortVersionIsNeverEmpty) {
    EXPECT_FALSE(DeskVersion::shortVersion().empty());
}

} // namespace
} // namespace korvanel
