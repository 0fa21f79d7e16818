#include "AppHarness.h"

#include "Base64.h"
#include "L10n.h"
#include "OriginTrust.h"

#include <random>

namespace korvanel::test {
namespace {

// A download that takes long enough shows its progress in the menu and the
// tooltip, and the user cancels it from there. The progress is handed over
// at once here (no interval, no threshold), so what shows does not depend on
// how fast the machine is; the pacing itself has tests of its own.
class AppTransfers : public AppFixture {
  protected:
    AppDelegate::Options fastProgress() const {
        AppDelegate::Options o = options();
        o.progress = TransferPacing{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        return o;
    }

    // The session entry that offers Cancel, from the last menu.
    const MenuItem* cancellable() const {
        for (const MenuItem& entry : desktop.lastMenu().items) {
            if (!entry.submenu.empty() &&
                entry.submenu.front().action == MenuAction::cancelTransfer)
                return &entry;
        }
        return nullptr;
    }
};

TEST_F(AppTransfers, ADownloadShowsItsProgressAndCancelLeavesTheSessionForRecovery) {
    OriginTrust(std::nullopt).allow(server().origin());
    launch(fastProgress());
    std::string content(4 << 20, '\0');
    std::mt19937 random(5);
    for (char& c : content)
        c = static_cast<char>(random());
    const std::string objectId = SessionState::newSessionId();
    server().control("POST", "files",
                     {{"object_id", objectId}, {"content_base64", Base64::encode(content)}});
    const std::string path = "/local-edit/files/" + objectId;
    // The answer waits far longer than the test runs: the cancel lands while
    // the download is on its way.
    server().addFault({{"path", path}, {"method", "GET"}, {"kind", "delay"}, {"delay_ms", 60000}});

    bool opened = false;
    asio::co_spawn(app->mainExecutor(),
                   app->openFile(server().origin(), objectId, "large.bin",
                                 server().issueTicket("alice"), EditMode::edit, std::nullopt),
                   [&](std::exception_ptr) { opened = true; });
    ASSERT_TRUE(runUntil([&] { return cancellable() != nullptr; }));
    EXPECT_EQ(desktop.lastMenu().transfers,
              std::vector<std::string>{L10n::t("progress-downloading-unsized", "large.bin")});
    EXPECT_TRUE(cancellable()->title.starts_with("large.bin"));
    EXPECT_NE(cancellable()->title.find(L10n::t("status-downloading-unsized")), std::string::npos);
    server().awaitRequests("GET", path);

    desktop.choose(cancellable()->submenu.front());
    ASSERT_TRUE(runUntil([&] { return opened; }));
    ASSERT_TRUE(runUntil([&] { return desktop.lastMenu().transfers.empty(); }));
    EXPECT_EQ(cancellable(), nullptr);
    EXPECT_EQ(desktop.lastMenu().open, 0);
    EXPECT_EQ(desktop.lastMenu().recovery, 1);
    EXPECT_TRUE(desktop.opened.empty());
    ASSERT_EQ(desktop.notifications.size(), 1u) << "only the opening, no failure to report";
    EXPECT_EQ(desktop.notifications[0].title, L10n::t("notify-opening-title", "large.bin"));
    std::vector<SessionSnapshot> sessions;
    run([&]() -> asio::awaitable<void> { sessions = co_await app->engine()->all(); }());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].state.status, SessionStatus::error);
    for (const auto& file : std::filesystem::directory_iterator(sessions[0].directory))
        EXPECT_EQ(file.path().filename(), "state.json") << "a partial download was left";
}

} // namespace
} // namespace korvanel::test
