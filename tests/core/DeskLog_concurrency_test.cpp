#include "DeskLog.h"

#include "ScopedEnv.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvanel {
namespace {

TEST(DeskLogConcurrency, LinesFromManyThreadsNeverInterleave) {
    test::TempDir temp;
    test::ScopedEnv cache("XDG_STATE_HOME", temp.path().string());
    constexpr int threads = 8;
    constexpr int linesPerThread = 40;
    // Long lines make a torn write visible: each is one thread's letter repeated.
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            const std::string body(16 * 1024, static_cast<char>('a' + t));
            for (int i = 0; i < linesPerThread; ++i) {
                DeskLog::line(std::to_string(t) + ":" + std::to_string(i) + " " + body);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }

    std::istringstream lines(test::readFile(temp / "korvanel-desk" / "desk.log"));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line)) {
        // "<time> <thread>:<index> <body>"
        const size_t space = line.find(' ');
        const size_t second = line.find(' ', space + 1);
        ASSERT_NE(second, std::string::npos) << line.substr(0, 80);
        const std::string id = line.substr(space + 1, second - space - 1);
        const char letter = static_cast<char>('a' + std::stoi(id));
        EXPECT_EQ(line.substr(second + 1), std::string(16 * 1024, letter)) << id;
        EXPECT_TRUE(seen.insert(id).second) << "duplicate line " << id;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * linesPerThread));
}

} // namespace
} // namespace korvanel
