#include "OriginTrust.h"

#include "Base64.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

using korvanel::OriginTrust;
using korvanel::test::TempDir;

namespace {

std::string origin(int writer, int i) {
    return "https://w" + std::to_string(writer) + "-" + std::to_string(i) + ".example";
}

std::string secret(int writer, int i) {
    std::string bytes(32, static_cast<char>('a' + writer));
    bytes[0] = static_cast<char>(i);
    return korvanel::Base64::encode(bytes);
}

// Writers allow origins and pair secrets while readers ask about the same
// origins. Every change must survive in memory and on disk, and no reader may
// see a torn list.
TEST(OriginTrustConcurrencyTest, WritersAndReadersShareTheStore) {
    TempDir tmp;
    ::setenv("XDG_STATE_HOME", (tmp / "cache").c_str(), 1);
    OriginTrust trust(tmp / "trust");
    constexpr int writers = 3;
    constexpr int readers = 3;
    constexpr int perWriter = 20;
    std::atomic<bool> writing{true};
    std::atomic<int> tornLists{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&trust, w] {
            for (int i = 0; i < perWriter; ++i) {
                trust.allow(origin(w, i));
                trust.addPairing(origin(w, 0), secret(w, i));
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            while (writing.load()) {
                for (int i = 0; i < perWriter; ++i) {
                    trust.isAllowed(origin(r % writers, i));
                    const auto list = trust.pairings(origin(r % writers, 0));
                    // A list is always at most eight valid secrets.
                    if (list.size() > 8) {
                        tornLists.fetch_add(1);
                    }
                    trust.hasPairing(origin(r % writers, 0), secret(r % writers, i));
                }
                trust.userOrigins();
            }
        });
    }
    for (int w = 0; w < writers; ++w) {
        threads[w].join();
    }
    writing.store(false);
    for (size_t t = writers; t < threads.size(); ++t) {
        threads[t].join();
    }

    EXPECT_EQ(tornLists.load(), 0);
    OriginTrust reread(tmp / "trust");
    const auto users = reread.userOrigins();
    EXPECT_EQ(users.size(), static_cast<size_t>(writers * perWriter));
    EXPECT_EQ(std::set<std::string>(users.begin(), users.end()).size(), users.size());
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < perWriter; ++i) {
            EXPECT_TRUE(reread.isAllowed(origin(w, i))) << origin(w, i);
        }
        std::vector<std::string> newest;
        for (int i = perWriter - 8; i < perWriter; ++i) {
            newest.push_back(secret(w, i));
        }
        EXPECT_EQ(reread.pairings(origin(w, 0)), newest);
    }
    ::unsetenv("XDG_STATE_HOME");
}

} // namespace
