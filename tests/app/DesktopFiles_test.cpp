/*
 * Tests how DesktopFiles shows and opens files on a private D-Bus. When a FileManager1 service is
 * registered, reveal asks it to show the item; when none is, reveal hands a folder URL to the open
 * callback instead. The fixture gives every DesktopFiles a callback that only records URLs and
 * reports success, so nothing is actually launched.
 */
#include "DesktopFiles.h"

#include "PrivateBus.h"
#include "QtTestApp.h"
#include "TempDir.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

// Plays the file manager on the private bus and records what it was asked to
// show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    // One entry per ShowItems call, holding the URIs of that call.
    std::vector<QStringList> shown;

  public slots:
    // Exported through ExportAllSlots, so the slot's name and signature form the D-Bus method;
    // startupId is not checked.
    void ShowItems(const QStringList& uris, const QString& startupId) {
        (void)startupId;
        shown.push_back(uris);
    }
};

namespace korvanel {
namespace {

class DesktopFilesTest : public ::testing::Test {
  protected:
    // A Qt application must exist before any bus connection is used.
    DesktopFilesTest() { test::qtApp(); }

    DesktopFiles files(const QDBusConnection& bus) {
        // The callback reports success, so no test exercises a failing open.
        return DesktopFiles(bus, [this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
    }

    test::PrivateBus bus;
    test::TempDir dir;
    std::vector<QUrl> opened;
};

TEST_F(DesktopFilesTest, RevealAsksTheFileManagerToShowTheItem) {
    FakeFileManager manager;
    // The service lives on its own connection, so the agent's connection reaches it only through
    // the bus.
    auto service = bus.connect("file-manager");
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    test::writeFile(dir / "a b.txt", "x");
    // A filename with a space checks that the path survives the conversion to a URI.
    files(bus.connect("agent")).reveal(dir / "a b.txt");

    // The D-Bus call arrives asynchronously, so the test waits for it to be recorded.
    ASSERT_TRUE(test::runUntil([&] { return !manager.shown.empty(); }));
    ASSERT_EQ(manager.shown.size(), 1u);
    EXPECT_EQ(
        manager.shown[0],
        QStringList{
            QUrl::fromLocalFile(QString::fromStdString((dir / "a b.txt").string())).toString()});
    // With a file manager present, the open callback is not used.
    EXPECT_TRUE(opened.empty());
}

TEST_F(DesktopFilesTest, WithoutAFileManagerRevealOpensAFolder) {
    const auto agent = bus.connect("agent");
    test::writeFile(dir / "file.txt", "x");
    struct Case {
        std::filesystem::path item;
        std::filesystem::path folder;
    };
    // A folder shows its own contents; a file shows the folder holding it.
    const Case cases[] = {{dir.path(), dir.path()}, {dir / "file.txt", dir.path()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.string());
        opened.clear();
        files(agent).reveal(c.item);
        ASSERT_TRUE(test::runUntil([&] { return !opened.empty(); }));
        EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(c.folder.string())));
    }
}

TEST_F(DesktopFilesTest, OpenHandsTheFileUrlToTheDefaultApplication) {
    // UTF-8 accents and a '#' that in a URL would begin a fragment; the path must come back
    // unchanged through toLocalFile.
    files(bus.connect("agent")).open(dir / "r\xc3\xa9sum\xc3\xa9 #1.odt");
    // Checked right away without waiting, since open calls the callback before it returns.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toLocalFile().toStdString(),
              (dir / "r\xc3\xa9sum\xc3\xa9 #1.odt").string());
}

} // namespace
} // namespace korvanel

#include "DesktopFiles_test.moc"
