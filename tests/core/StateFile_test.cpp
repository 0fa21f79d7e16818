/*
 * Tests StateFile, which turns a SessionState into indented JSON text, decodes it back, saves and
 * loads it at a path, and names the files reserved for the record. It checks that the token never
 * reaches the text, and that members come out in sorted key order with empty optionals left out
 * instead of written as null. It also checks that decoding fills in defaults and rejects wrong
 * types or status texts, and that saved files get mode 0600.
 */
#include "SessionRecords.h"
#include "SessionState.h"
#include "StateFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace korvanel;
using nlohmann::json;
using test::fullRecord;
using test::isLowerUuid;

namespace {

SessionState decodeText(const std::string& text) {
    // The text goes through json::parse first, so a syntax error throws parse_error before
    // StateFile sees anything.
    return StateFile::decode(json::parse(text));
}

} // namespace

TEST(StateFile, MinimalRecordWritesExactlySevenMembersInKeyOrder) {
    // With every optional field empty and a token set, only the seven required members should be
    // written.
    SessionState state{"https://files.example",
                       "0f8fad5b-d9cb-469f-a165-70867728950e",
                       "a.txt",
                       "ticket-secret",
                       {},
                       {},
                       {},
                       false,
                       SessionStatus::open,
                       {},
                       false,
                       "6a1c2b9e-1111-4aaa-8bbb-0123456789ab"};
    const std::string text = StateFile::serialize(state);
    const json parsed = json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) {
        keys.push_back(key);
    }
    // The seven keys come out in alphabetical order.
    EXPECT_EQ(keys, (std::vector<std::string>{"dirty", "filename", "objectId", "origin",
                                              "sessionId", "status", "viewOnly"}));
    // The order must hold in the bytes themselves, and the output is indented.
    EXPECT_LT(text.find("\"dirty\""), text.find("\"filename\""));
    EXPECT_LT(text.find("\"sessionId\""), text.find("\"viewOnly\""));
    // A newline followed by two spaces before a key shows that members are indented one level.
    EXPECT_NE(text.find("\n  \"origin\""), std::string::npos);
    EXPECT_EQ(text.find("ticket-secret"), std::string::npos);
    // No null anywhere means empty optionals are left out, not written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(StateFile, FullRecordRoundTripsWithoutItsTicket) {
    const SessionState state = fullRecord();
    const std::string text = StateFile::serialize(state);
    // Neither the key name nor its value appears in the text.
    EXPECT_EQ(text.find("token"), std::string::npos);
    EXPECT_EQ(text.find("ticket-secret"), std::string::npos);
    SessionState back = decodeText(text);
    EXPECT_FALSE(back.token.has_value());
    SessionState expected = state;
    expected.token.reset();
    EXPECT_EQ(back, expected);
}

TEST(StateFile, SavedWithTicketLoadsWithoutItAndNeedsRecovery) {
    test::TempDir dir;
    SessionState state = fullRecord();
    // Open with a token is healthy. After the load drops the token, the same record needs
    // recovery.
    state.status = SessionStatus::open;
    ASSERT_FALSE(state.needsRecovery());
    StateFile::save(state, dir / "state.json");
    EXPECT_EQ(test::permissionsOf(dir / "state.json"), 0600u);
    const SessionState back = StateFile::load(dir / "state.json");
    EXPECT_FALSE(back.token.has_value());
    EXPECT_EQ(back.status, SessionStatus::open);
    EXPECT_TRUE(back.needsRecovery());
    EXPECT_EQ(test::readFile(dir / "state.json").find("ticket-secret"), std::string::npos);
}

TEST(StateFile, MissingOptionalMembersTakeDefaultsAndAFreshIdEachRead) {
    // The token in the text is ignored on read, lockId null counts as absent, and the unknown
    // extra member is skipped.
    const std::string text =
        R"({"origin":"https://a.example","objectId":"x","filename":"f","lockId":null,
            "token":"ignored","extra":[1,2]})";
    const SessionState first = decodeText(text);
    const SessionState second = decodeText(text);
    EXPECT_EQ(first.status, SessionStatus::open);
    EXPECT_FALSE(first.dirty);
    EXPECT_FALSE(first.viewOnly);
    EXPECT_FALSE(first.token || first.lockId || first.lastEtag || first.lastHash ||
                 first.lastError);
    EXPECT_TRUE(isLowerUuid(first.sessionId)) << first.sessionId;
    // A record without sessionId gets a new id on every decode.
    EXPECT_NE(first.sessionId, second.sessionId);
}

TEST(StateFile, UnreadableRecordsThrowJsonErrors) {
    // The cases are non-objects, missing origin or filename, wrong member types, status texts that
    // differ only in form, and a numeric status.
    const char* cases[] = {
        R"([])",
        R"("text")",
        R"({"objectId":"x","filename":"f"})",
        R"({"origin":"o","objectId":"x"})",
        R"({"origin":1,"objectId":"x","filename":"f"})",
        R"({"origin":"o","objectId":"x","filename":"f","status":"Open"})",
        R"({"origin":"o","objectId":"x","filename":"f","status":"needsTicket"})",
        R"({"origin":"o","objectId":"x","filename":"f","status":3})",
        R"({"origin":"o","objectId":"x","filename":"f","dirty":"true"})",
        R"({"origin":"o","objectId":"x","filename":"f","viewOnly":1})",
        R"({"origin":"o","objectId":"x","filename":"f","lastEtag":7})",
        R"({"origin":"o","objectId":"x","filename":"f","sessionId":false})",
    };
    for (const char* text : cases) {
        EXPECT_THROW(decodeText(text), json::exception) << text;
    }
}

TEST(StateFile, LoadReportsMissingFileAndBrokenJson) {
    test::TempDir dir;
    // A missing file throws filesystem_error, while truncated JSON throws parse_error.
    EXPECT_THROW(StateFile::load(dir / "state.json"), std::filesystem::filesystem_error);
    test::writeFile(dir / "state.json", R"({"origin":"o","objectId":"x",)");
    EXPECT_THROW(StateFile::load(dir / "state.json"), json::parse_error);
}

TEST(StateFile, InvalidUtf8InAnErrorTextStillSaves) {
    test::TempDir dir;
    SessionState state = fullRecord();
    state.lastError = std::string("HTTP 500 \xff\xfe");
    StateFile::save(state, dir / "state.json");
    const SessionState back = StateFile::load(dir / "state.json");
    // The two invalid bytes do not stop the save. Each comes back as the same three-byte sequence.
    EXPECT_EQ(back.lastError, "HTTP 500 \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StateFile, ReservedNamesAreTheRecordAndItsTemporaryFiles) {
    // Reserved means exactly state.json or any name starting with .state.json.tmp-, even with
    // nothing after the dash. Other case, prefixes or suffixes do not count.
    for (const char* name : {"state.json", ".state.json.tmp-", ".state.json.tmp-a1B2c3"}) {
        EXPECT_TRUE(StateFile::isReservedName(name)) << name;
    }
    for (const char* name : {"State.json", "state.json.bak", "my state.json", ".state.json",
                             "state.json.tmp-a1", ".state.json.tm"}) {
        EXPECT_FALSE(StateFile::isReservedName(name)) << name;
    }
}
