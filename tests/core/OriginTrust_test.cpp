#include "OriginTrust.h"

#include "Base64.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using korvanel::OriginTrust;
using korvanel::test::readFile;
using korvanel::test::TempDir;
using korvanel::test::writeFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

const std::string userName = "origins-user.json";
const std::string pinnedName = "origins-pinned.json";
const std::string pairName = "origins-pair.json";

// A 32-byte secret in standard Base64, distinct for each seed.
std::string secret(char seed) {
    return korvanel::Base64::encode(std::string(32, seed));
}

// The key of secret('\xff') in Base64url spelling without padding.
std::string urlSecret() {
    std::string text = secret('\xff');
    std::replace(text.begin(), text.end(), '/', '_');
    text.pop_back();
    return text;
}

// Inode and modification time of a file, which change whenever it is
// replaced or rewritten.
struct Stamp {
    ino_t inode = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Stamp stampOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("stat " + path.string());
    }
    return {st.st_ino, st.st_mtim};
}

// Every entry of a directory with its stamp.
std::map<std::string, Stamp> snapshot(const fs::path& dir) {
    std::map<std::string, Stamp> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out[entry.path().filename().string()] = stampOf(entry.path());
    }
    return out;
}

class OriginTrustTest : public testing::Test {
  protected:
    void SetUp() override {
        // The log goes to desk.log under the cache root, which follows
        // XDG_STATE_HOME; point it into this test's directory.
        ::setenv("XDG_STATE_HOME", (tmp / "cache").c_str(), 1);
        fs::create_directory(root);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    void write(const std::string& name, std::string_view bytes) { writeFile(root / name, bytes); }
    std::string read(const std::string& name) { return readFile(root / name); }

    // The messages of desk.log, without their time stamps.
    std::vector<std::string> logMessages() {
        const fs::path log = tmp / "cache" / "korvanel-desk" / "desk.log";
        std::vector<std::string> out;
        if (!fs::exists(log)) {
            return out;
        }
        std::istringstream lines(readFile(log));
        for (std::string line; std::getline(lines, line);) {
            out.push_back(line.substr(line.find(' ') + 1));
        }
        return out;
    }

    TempDir tmp;
    fs::path root = tmp / "trust";
};

TEST_F(OriginTrustTest, WithoutFilesEverythingHasItsDefaultAndNothingIsWritten) {
    const fs::path fresh = tmp / "a" / "b";
    OriginTrust trust(fresh);
    EXPECT_TRUE(trust.promptUnknownOrigins());
    EXPECT_THAT(trust.userOrigins(), IsEmpty());
    EXPECT_THAT(trust.pinnedOrigins(), IsEmpty());
    EXPECT_FALSE(trust.isAllowed("https://example.com"));
    EXPECT_THAT(trust.pairings("https://example.com"), IsEmpty());
    EXPECT_EQ(korvanel::test::permissionsOf(fresh), 0700u);
    EXPECT_EQ(korvanel::test::permissionsOf(tmp / "a"), 0700u);
    EXPECT_THAT(snapshot(fresh), IsEmpty());
}

TEST_F(OriginTrustTest, AnExistingRootKeepsItsPermissions) {
    fs::permissions(root, fs::perms(0755));
    OriginTrust trust(root);
    EXPECT_EQ(korvanel::test::permissionsOf(root), 0755u);
}

TEST_F(OriginTrustTest, MalformedFilesFallBackToDefaultsAndAreNeverWritten) {
    const std::string good = secret('a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {userName, ""},
        {userName, "{"},
        {userName, "[]"},
        {userName, "\"text\""},
        {userName, "null"},
        {userName, R"({"origins":["https://a.example"]})"},
        {userName, R"({"promptUnknownOrigins":false})"},
        {userName, R"({"promptUnknownOrigins":"false","origins":["https://a.example"]})"},
        {userName, R"({"promptUnknownOrigins":false,"origins":"https://a.example"})"},
        {userName, R"({"promptUnknownOrigins":false,"origins":["https://a.example",1]})"},
        {userName, R"({"promptUnknownOrigins":false,"origins":null})"},
        {userName, "{\"promptUnknownOrigins\":false,\"origins\":[\"https://a.ex\xff\"]}"},
        {userName, std::string(100000, '[')},
        {userName, R"({"promptUnknownOrigins":false,"origins":[],"size":1e999})"},
        {pinnedName, R"({"origins":"https://a.example"})"},
        {pinnedName, R"({"origins":[{"url":"https://a.example"}]})"},
        {pinnedName, R"({"pinned":["https://a.example"]})"},
        {pinnedName, "https://a.example"},
        {pairName, R"({"secrets":[]})"},
        {pairName, R"({"secrets":{"https://a.example":")" + good + R"("}})"},
        {pairName, R"({"secrets":{"https://a.example":[")" + good + R"(",7]}})"},
        {pairName,
         R"({"secrets":{"https://b.example":[")" + good + R"("],"https://a.example":null}})"},
        {pairName, R"({"https://a.example":[")" + good + R"("]})"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name + ": " + bytes.substr(0, 120));
        fs::remove_all(root);
        fs::create_directory(root);
        write(name, bytes);
        const auto before = snapshot(root);

        OriginTrust trust(root);
        trust.reload();

        EXPECT_TRUE(trust.promptUnknownOrigins());
        EXPECT_THAT(trust.userOrigins(), IsEmpty());
        EXPECT_THAT(trust.pinnedOrigins(), IsEmpty());
        EXPECT_FALSE(trust.isAllowed("https://a.example"));
        EXPECT_THAT(trust.pairings("https://a.example"), IsEmpty());
        EXPECT_THAT(trust.pairings("https://b.example"), IsEmpty());
        EXPECT_EQ(snapshot(root), before);
    }
}

TEST_F(OriginTrustTest, AFileThatIsNotARegularFileCountsAsMissing) {
    fs::create_directory(root / userName);
    fs::create_directory(root / pairName);
    // A pipe without a writer must neither block the store nor be read.
    ASSERT_EQ(::mkfifo((root / pinnedName).c_str(), 0600), 0);
    const auto before = snapshot(root);
    OriginTrust trust(root);
    EXPECT_TRUE(trust.promptUnknownOrigins());
    EXPECT_THAT(trust.userOrigins(), IsEmpty());
    EXPECT_THAT(trust.pinnedOrigins(), IsEmpty());
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(OriginTrustTest, ListEntriesAreReadInNormalFormInFileOrder) {
    write(userName, R"({"origins":[" HTTPS://Example.COM:443/path?q=1#f ", "not an origin",
        "http://localhost:8080", "https:\/\/dup.example", "https://DUP.example/"],
        "extra":{"ignored":true}, "promptUnknownOrigins":false})");
    write(pinnedName, R"({"origins":["https://Pinned.example:8443/x", "", "ftp://"]})");
    OriginTrust trust(root);
    EXPECT_FALSE(trust.promptUnknownOrigins());
    EXPECT_THAT(trust.userOrigins(), ElementsAre("https://example.com", "http://127.0.0.1:8080",
                                                 "https://dup.example", "https://dup.example"));
    EXPECT_THAT(trust.pinnedOrigins(), ElementsAre("https://pinned.example:8443"));
    EXPECT_TRUE(trust.isAllowed("https://pinned.example:8443"));
    EXPECT_TRUE(trust.isAllowed(" https://EXAMPLE.com/ "));
    EXPECT_TRUE(trust.isAllowed("http://[::1]:8080"));
    EXPECT_FALSE(trust.isAllowed("https://pinned.example"));
    EXPECT_FALSE(trust.isAllowed("http://example.com"));
    EXPECT_FALSE(trust.isAllowed("not an origin"));
}

TEST_F(OriginTrustTest, PairFileKeepsKeysAsWrittenAndOnlyValidSecretsTrimmed) {
    std::string nine;
    for (char c = '1'; c <= '9'; ++c) {
        nine += std::string(nine.empty() ? "" : ",") + "\"" + secret(c) + "\"";
    }
    const std::string base64url = urlSecret();
    write(pairName, R"({"secrets":{"https://a.example":[" )" + secret('a') + R"(\n", "short", ")" +
                        base64url + R"("],
        "https://B.example":[")" +
                        secret('b') + R"("],
        "https://c.example":["nope"],
        "https://d.example":[)" +
                        nine + "]}}");
    OriginTrust trust(root);
    EXPECT_THAT(trust.pairings("https://A.example:443/"), ElementsAre(secret('a'), base64url));
    // A key that is not in normal form is kept but can never be looked up.
    EXPECT_THAT(trust.pairings("https://b.example"), IsEmpty());
    EXPECT_THAT(trust.pairings("https://c.example"), IsEmpty());
    // Reading applies no limit of eight.
    EXPECT_EQ(trust.pairings("https://d.example").size(), 9u);
    EXPECT_THAT(trust.pairings("no origin"), IsEmpty());
    EXPECT_TRUE(trust.hasPairing("https://a.example", base64url));
    EXPECT_FALSE(trust.hasPairing("https://a.example", " " + secret('a')));
    // Pairings alone do not make an origin allowed.
    EXPECT_FALSE(trust.isAllowed("https://a.example"));
}

TEST_F(OriginTrustTest, AllowAppendsSavesCompactJsonAndLogs) {
    OriginTrust trust(root);
    trust.allow(" HTTPS://A.example:443/page ");
    trust.allow("https://a.example");
    trust.allow("not an origin");
    trust.allow("http://localhost:3000");
    EXPECT_THAT(trust.userOrigins(), ElementsAre("https://a.example", "http://127.0.0.1:3000"));
    EXPECT_EQ(
        read(userName),
        R"({"promptUnknownOrigins":true,"origins":["https://a.example","http://127.0.0.1:3000"]})");
    EXPECT_EQ(korvanel::test::permissionsOf(root / userName), 0600u);
    EXPECT_FALSE(fs::exists(root / pairName));
    EXPECT_THAT(logMessages(), ElementsAre("allowlist add https://a.example",
                                           "allowlist add http://127.0.0.1:3000"));

    // A second store over the same directory reads what the first wrote.
    OriginTrust again(root);
    EXPECT_THAT(again.userOrigins(), ElementsAre("https://a.example", "http://127.0.0.1:3000"));
}

TEST_F(OriginTrustTest, PinnedOriginIsAllowedAndAllowOnItChangesNothing) {
    write(pinnedName, R"({"origins":["https://pinned.example"]})");
    const auto pinnedStamp = stampOf(root / pinnedName);
    OriginTrust trust(root);
    EXPECT_TRUE(trust.isAllowed("https://PINNED.example"));
    trust.allow("https://pinned.example/");
    EXPECT_THAT(trust.userOrigins(), IsEmpty());
    EXPECT_FALSE(fs::exists(root / userName));
    EXPECT_THAT(logMessages(), IsEmpty());

    trust.setUserOrigins({"https://pinned.example", "https://user.example"}, false);
    EXPECT_THAT(trust.userOrigins(), ElementsAre("https://user.example"));
    EXPECT_EQ(stampOf(root / pinnedName), pinnedStamp);
}

TEST_F(OriginTrustTest, SystemWidePinnedFilesAddTheirEntriesAndAreNeverWritten) {
    // Two configuration folders as XDG_CONFIG_DIRS would list them; the
    // second holds a malformed file, and a third has none at all.
    const std::vector<fs::path> configDirs = {tmp / "site", tmp / "vendor", tmp / "empty"};
    for (const fs::path& dir : {configDirs[0], configDirs[1]}) {
        fs::create_directories(dir / "korvanel-desk");
    }
    const fs::path site = configDirs[0] / "korvanel-desk" / pinnedName;
    writeFile(site, R"({"origins":["https://Managed.example/", "https://own.example"]})");
    writeFile(configDirs[1] / "korvanel-desk" / pinnedName, R"({"origins":"https://x.example"})");
    write(pinnedName, R"({"origins":["https://own.example"]})");
    const auto siteStamp = stampOf(site);

    OriginTrust trust(root, configDirs);
    EXPECT_THAT(trust.pinnedOrigins(),
                ElementsAre("https://own.example", "https://managed.example"));
    EXPECT_TRUE(trust.isAllowed("https://managed.example"));
    EXPECT_FALSE(trust.isAllowed("https://x.example"));

    trust.allow("https://managed.example");
    trust.setUserOrigins({"https://managed.example", "https://user.example"}, true);
    EXPECT_THAT(trust.userOrigins(), ElementsAre("https://user.example"));
    EXPECT_EQ(stampOf(site), siteStamp);
    EXPECT_FALSE(fs::exists(configDirs[2] / "korvanel-desk"));

    // An administrator's later change shows at the next reload.
    writeFile(site, R"({"origins":[]})");
    trust.reload();
    EXPECT_THAT(trust.pinnedOrigins(), ElementsAre("https://own.example"));
}

TEST_F(OriginTrustTest, SetUserOriginsSavesEveryTimeAndLogsAddsThenRemoves) {
    OriginTrust trust(root);
    trust.setUserOrigins({"https://keep.example", "https://old.example", "https://gone.example"},
                         true);
    trust.setUserOrigins({"https://new.example", " junk ", "https://keep.example",
                          "HTTPS://NEW.example:443", "https://other.example"},
                         false);
    EXPECT_FALSE(trust.promptUnknownOrigins());
    EXPECT_THAT(trust.userOrigins(), ElementsAre("https://new.example", "https://keep.example",
                                                 "https://new.example", "https://other.example"));
    EXPECT_EQ(read(userName),
              R"({"promptUnknownOrigins":false,"origins":["https://new.example",)"
              R"("https://keep.example","https://new.example","https://other.example"]})");
    EXPECT_THAT(
        logMessages(),
        ElementsAre("allowlist add https://keep.example", "allowlist add https://old.example",
                    "allowlist add https://gone.example", "allowlist add https://new.example",
                    "allowlist add https://new.example", "allowlist add https://other.example",
                    "allowlist remove https://old.example",
                    "allowlist remove https://gone.example"));

    // The same list again is written again but logs nothing.
    const auto before = stampOf(root / userName);
    const auto lines = logMessages().size();
    trust.setUserOrigins(trust.userOrigins(), false);
    EXPECT_NE(stampOf(root / userName), before);
    EXPECT_EQ(logMessages().size(), lines);
}

TEST_F(OriginTrustTest, SetUserOriginsPrunesPairingsAndRewritesOnlyOnChange) {
    write(pinnedName, R"({"origins":["https://pinned.example"]})");
    write(pairName, R"({"secrets":{"https://A.example":[")" + secret('x') + R"("]}})");
    OriginTrust trust(root);
    trust.setUserOrigins({"https://a.example", "https://b.example"}, true);
    // The key that is not in normal form goes at the first prune.
    EXPECT_EQ(read(pairName), R"({"secrets":{}})");

    trust.addPairing("https://a.example", secret('a'));
    trust.addPairing("https://b.example", secret('b'));
    trust.addPairing("https://pinned.example", secret('p'));
    const auto paired = stampOf(root / pairName);

    // No pairing changes: the pair file stays as it is.
    trust.setUserOrigins({"https://a.example", "https://b.example", "https://c.example"}, true);
    EXPECT_EQ(stampOf(root / pairName), paired);

    // Removing b drops its pairing; the pinned origin keeps its own.
    trust.setUserOrigins({"https://a.example"}, true);
    EXPECT_NE(stampOf(root / pairName), paired);
    EXPECT_THAT(trust.pairings("https://b.example"), IsEmpty());
    EXPECT_THAT(trust.pairings("https://a.example"), ElementsAre(secret('a')));
    EXPECT_THAT(trust.pairings("https://pinned.example"), ElementsAre(secret('p')));
    OriginTrust reread(root);
    EXPECT_THAT(reread.pairings("https://b.example"), IsEmpty());
    EXPECT_THAT(reread.pairings("https://pinned.example"), ElementsAre(secret('p')));
}

TEST_F(OriginTrustTest, AddPairingKeepsTheEightNewestAndSkipsDuplicatesAndInvalidInput) {
    OriginTrust trust(root);
    for (char c = '1'; c <= '9'; ++c) {
        trust.addPairing("https://a.example", secret(c));
    }
    std::vector<std::string> newest;
    for (char c = '2'; c <= '9'; ++c) {
        newest.push_back(secret(c));
    }
    EXPECT_EQ(trust.pairings("https://a.example"), newest);
    EXPECT_EQ(korvanel::test::permissionsOf(root / pairName), 0600u);
    EXPECT_EQ(OriginTrust(root).pairings("https://a.example"), newest);

    const auto stamp = stampOf(root / pairName);
    trust.addPairing("https://A.example/", " " + secret('5') + "\n");
    trust.addPairing("not an origin", secret('z'));
    trust.addPairing("https://a.example", "too short");
    EXPECT_EQ(stampOf(root / pairName), stamp);
    EXPECT_EQ(trust.pairings("https://a.example"), newest);

    // The same key in Base64url spelling is a different secret text.
    const std::string urlSpelling = urlSecret();
    trust.addPairing("https://a.example", " " + urlSpelling + " ");
    EXPECT_EQ(trust.pairings("https://a.example").back(), urlSpelling);
    EXPECT_TRUE(trust.hasPairing("https://a.example", urlSpelling));

    // Secrets never reach the log, and pairing logs nothing at all.
    EXPECT_THAT(logMessages(), IsEmpty());
    EXPECT_THAT(read(pairName), Not(HasSubstr(secret('1'))));
}

TEST_F(OriginTrustTest, AMalformedPairFileIsReplacedByTheNextAddition) {
    write(pairName, "{broken");
    OriginTrust trust(root);
    trust.addPairing("https://a.example", secret('a'));
    EXPECT_EQ(read(pairName), R"({"secrets":{"https://a.example":[")" + secret('a') + R"("]}})");
}

TEST_F(OriginTrustTest, AFailedSaveIsReportedKeepsTheChangeInMemoryAndLogsNothing) {
    // A directory where the file belongs makes the replacing rename fail.
    fs::create_directory(root / userName);
    fs::create_directory(root / pairName);
    OriginTrust trust(root);
    EXPECT_THROW(trust.allow("https://a.example"), fs::filesystem_error);
    EXPECT_THAT(trust.userOrigins(), ElementsAre("https://a.example"));
    EXPECT_THROW(trust.setUserOrigins({"https://b.example"}, false), fs::filesystem_error);
    EXPECT_THAT(trust.userOrigins(), ElementsAre("https://b.example"));
    EXPECT_FALSE(trust.promptUnknownOrigins());
    EXPECT_THROW(trust.addPairing("https://b.example", secret('b')), fs::filesystem_error);
    EXPECT_THAT(trust.pairings("https://b.example"), ElementsAre(secret('b')));
    EXPECT_THAT(logMessages(), IsEmpty());
    // The store is still usable: the failed operations left the lock free.
    EXPECT_TRUE(trust.isAllowed("https://b.example"));
}

TEST_F(OriginTrustTest, ReloadTakesUpChangedFiles) {
    OriginTrust trust(root);
    EXPECT_FALSE(trust.isAllowed("https://late.example"));
    write(pinnedName, R"({"origins":["https://late.example"]})");
    EXPECT_FALSE(trust.isAllowed("https://late.example"));
    trust.reload();
    EXPECT_TRUE(trust.isAllowed("https://late.example"));
}

TEST_F(OriginTrustTest, WithoutARootTheFilesLiveInTheCacheRoot) {
    OriginTrust trust;
    EXPECT_EQ(trust.root(), tmp / "cache" / "korvanel-desk");
    trust.allow("https://a.example");
    EXPECT_TRUE(fs::exists(tmp / "cache" / "korvanel-desk" / userName));
}

} // namespace
