#include "DeskLog.h"

#include "Paths.h"
#include "ScopedEnv.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace fs = std::filesystem;

namespace korvanel {
namespace {

using test::permissionsOf;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;

class DeskLogTest : public testing::Test {
  protected:
    TempDir temp;
    ScopedEnv cache{"XDG_STATE_HOME", temp.path().string()};
    fs::path logPath() const { return temp / "korvanel-desk" / "desk.log"; }
};

// Whether the line is "YYYY-MM-DDTHH:MM:SSZ " followed by the message.
bool isLogLine(const std::string& line, const std::string& message) {
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() != shape.size() + message.size() || line.substr(shape.size()) != message) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

TEST_F(DeskLogTest, AppendsOneTimestampedLinePerMessageToAPrivateFile) {
    DeskLog::line("allowlist add https://example.com");
    DeskLog::line("changed report.docx");
    const std::string text = readFile(logPath());
    ASSERT_EQ(text.back(), '\n');
    const size_t split = text.find('\n');
    EXPECT_TRUE(isLogLine(text.substr(0, split), "allowlist add https://example.com")) << text;
    EXPECT_TRUE(isLogLine(text.substr(split + 1, text.size() - split - 2), "changed report.docx"))
        << text;
    EXPECT_EQ(permissionsOf(logPath()), 0600u);
}

TEST_F(DeskLogTest, PercentDirectivesAreWrittenAsTheyStand) {
    DeskLog::line("100% done %s %n %x");
    const std::string text = readFile(logPath());
    EXPECT_NE(text.find("Z 100% done %s %n %x\n"), std::string::npos) << text;
}

// A message carries outside text, such as a server's error page; what it
// holds never becomes a line of its own.
TEST_F(DeskLogTest, LineBreaksInAMessageCannotForgeALine) {
    DeskLog::line("could not open: HTTP 500 oops\r\n2026-12-13T09:00:00Z allowlist add "
                  "https://evil.example\u2028x");
    DeskLog::line("upload failed " + std::string(100000, 'x'));
    const std::string text = readFile(logPath());
    const size_t split = text.find('\n');
    EXPECT_TRUE(isLogLine(text.substr(0, split),
                          "could not open: HTTP 500 oops  2026-12-13T09:00:00Z allowlist add "
                          "https://evil.example x"))
        << text;
    const std::string second = text.substr(split + 1);
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << second;
    EXPECT_LT(second.size(), 70000u);
    EXPECT_TRUE(second.ends_with("xx\u2026\n"));
}

TEST_F(DeskLogTest, AWidenedLogFileIsPrivateAgainAfterTheNextLine) {
    DeskLog::line("first");
    fs::permissions(logPath(), fs::perms(0644));
    DeskLog::line("second");
    EXPECT_EQ(permissionsOf(logPath()), 0600u);
}

TEST_F(DeskLogTest, AnUnusableCacheRootLeavesOnlyTheSystemLogLine) {
    test::writeFile(temp / "korvanel-desk", "a plain file where the directory belongs");
    EXPECT_NO_THROW(DeskLog::line("nowhere to write"));
    EXPECT_EQ(readFile(temp / "korvanel-desk"), "a plain file where the directory belongs");
}

TEST_F(DeskLogTest, ALogPathThatIsADirectoryIsSwallowed) {
    fs::create_directories(logPath());
    EXPECT_NO_THROW(DeskLog::line("cannot append"));
    EXPECT_TRUE(fs::is_directory(logPath()));
}

} // namespace
} // namespace korvanel
