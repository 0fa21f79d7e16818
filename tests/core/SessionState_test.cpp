/*
 * Checks the exact text form of each session status and the values a SessionState derives from its
 * fields: whether it needs recovery, its log label, origin host, fresh session ids and the
 * authoring URL. Each test starts from the shared fullRecord and changes one field at a time.
 */
#include "SessionRecords.h"
#include "SessionState.h"

#include <gtest/gtest.h>

using namespace korvanel;
using test::fullRecord;
using test::isLowerUuid;

TEST(SessionStatus, TextValuesRoundTripAndMatchExactly) {
    for (auto status : {SessionStatus::open, SessionStatus::uploaded, SessionStatus::needsTicket,
                        SessionStatus::conflict, SessionStatus::error}) {
        // Every status must come back unchanged from its text, and the mapping is exact. The loop
        // below expects a case change, camel case, a leading space and the empty string all to be
        // rejected.
        EXPECT_EQ(sessionStatusFromText(sessionStatusText(status)), status);
    }
    EXPECT_EQ(sessionStatusText(SessionStatus::needsTicket), "needs_ticket");
    for (const char* text : {"Open", "needsTicket", "NEEDS_TICKET", " open", ""}) {
        EXPECT_FALSE(sessionStatusFromText(text).has_value()) << text;
    }
}

TEST(SessionState, NeedsRecoveryIsFalseOnlyWithTicketAndOpenOrUploaded) {
    for (auto status : {SessionStatus::open, SessionStatus::uploaded, SessionStatus::needsTicket,
                        SessionStatus::conflict, SessionStatus::error}) {
        SessionState state = fullRecord();
        state.status = status;
        // Only open and uploaded count as healthy, and only while a token is present. For example,
        // conflict with a token still needs recovery, and dropping the token makes every status
        // need it.
        const bool healthy = status == SessionStatus::open || status == SessionStatus::uploaded;
        EXPECT_EQ(state.needsRecovery(), !healthy) << sessionStatusText(status);
        state.token.reset();
        EXPECT_TRUE(state.needsRecovery()) << sessionStatusText(status);
    }
}

TEST(SessionState, DerivedTexts) {
    SessionState state = fullRecord();
    EXPECT_EQ(state.logLabel(), "report draft.docx 0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(state.originHost(), "files.example");
    // An IP literal with a port yields just the address. Text that is no URL, or a URL without a
    // host, comes back whole as the host.
    state.origin = "http://127.0.0.1:8443";
    EXPECT_EQ(state.originHost(), "127.0.0.1");
    state.origin = "not a url";
    EXPECT_EQ(state.originHost(), "not a url");
    state.origin = "mailto:someone";
    EXPECT_EQ(state.originHost(), "mailto:someone");
}

TEST(SessionState, NewSessionIdsAreRandomLowerCaseUuids) {
    const std::string a = SessionState::newSessionId();
    const std::string b = SessionState::newSessionId();
    EXPECT_TRUE(isLowerUuid(a)) << a;
    EXPECT_TRUE(isLowerUuid(b)) << b;
    EXPECT_NE(a, b);
    // The upper-case UUID shows that the helper checks letter case, so the two ids above are
    // proven to be lower case.
    EXPECT_FALSE(isLowerUuid("6A1C2B9E-1111-4AAA-8BBB-0123456789AB"));
}

TEST(SessionState, AuthoringUrlIsTheFileResourceOrAbsent) {
    SessionState state = fullRecord();
    EXPECT_EQ(state.authoringURL(),
              "https://files.example/local-edit/files/0f8fad5b-d9cb-469f-a165-70867728950e");
    // An origin that does not parse gives no URL at all, not a partial string.
    state.origin = "::not a url::";
    EXPECT_FALSE(state.authoringURL().has_value());
}
