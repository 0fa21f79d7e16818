#include "OpenWith.h"

#include "FileEvents.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvanel {
namespace {

namespace fs = std::filesystem;

// Desktop entries of the test's own in a private data home, set before GIO
// first reads the environment (it keeps what it read for the whole process):
// one viewer for plain text that records the file it was started on, and one
// application for images only.
class Applications {
    // First, so that it exists before the marker's path is made from it.
    test::TempDir home;

  public:
    static Applications& get() {
        static Applications applications;
        return applications;
    }

    const fs::path marker;

    // The file the viewer was started on, once it wrote it: it renames its
    // marker into place, and that rename ends the wait.
    std::string launchedWith() const {
        const bool started = test::untilChanged(
            {marker.parent_path()}, [&] { return fs::exists(marker); }, std::chrono::seconds(30));
        std::string launched = started ? test::readFile(marker) : "(not started)";
        fs::remove(marker);
        return launched;
    }

  private:
    Applications() : marker(home / "launched-with") {
        const fs::path entries = home / "applications";
        fs::create_directories(entries);
        const fs::path viewer = home / "viewer.sh";
        test::writeFile(viewer, "#!/bin/sh\nprintf %s \"$1\" > " + marker.string() + ".tmp\nmv " +
                                    marker.string() + ".tmp " + marker.string() + "\n");
        fs::permissions(viewer, fs::perms::owner_all);
        test::writeFile(entries / "korvanel-test-viewer.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test Viewer\n"
                        "Icon=korvanel-test-icon\nExec=" +
                            viewer.string() + " %f\nMimeType=text/plain;\n");
        test::writeFile(entries / "korvanel-test-painter.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test Painter\n"
                        "Exec=/bin/true %f\nMimeType=image/png;\n");
        // GIO finds the types of a folder's applications in its index, which
        // installers write with update-desktop-database; this is that index.
        test::writeFile(entries / "mimeinfo.cache",
                        "[MIME Cache]\ntext/plain=korvanel-test-viewer.desktop;\n"
                        "image/png=korvanel-test-painter.desktop;\n");
        // The user's choice makes the viewer the default for plain text,
        // whatever this machine installed for it.
        fs::create_directories(home / "config");
        test::writeFile(home / "config" / "mimeapps.list",
                        "[Default Applications]\ntext/plain=korvanel-test-viewer.desktop\n");
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    }
};

constexpr const char* viewerId = "korvanel-test-viewer.desktop";

bool offers(const std::vector<OpenWith::Application>& apps, const std::string& id) {
    return std::any_of(apps.begin(), apps.end(), [&](const auto& app) { return app.id == id; });
}

TEST(OpenWith, ListsTheApplicationsRegisteredForTheFilesTypeWithNamesAndIcons) {
    Applications::get();
    test::TempDir session;
    test::writeFile(session / "notes.txt", "plain words\n");

    const auto apps = OpenWith::applicationsFor(session / "notes.txt");
    const auto viewer =
        std::find_if(apps.begin(), apps.end(), [](const auto& app) { return app.id == viewerId; });
    ASSERT_NE(viewer, apps.end());
    EXPECT_EQ(viewer->name, "Test Viewer");
    EXPECT_EQ(viewer->icon, "korvanel-test-icon");
    EXPECT_FALSE(offers(apps, "korvanel-test-painter.desktop"));
}

TEST(OpenWith, LaunchesOnlyAnOfferedApplicationOnTheWorkingFile) {
    const Applications& applications = Applications::get();
    test::TempDir session;
    const fs::path file = session / "notes.txt";
    test::writeFile(file, "plain words\n");

    EXPECT_FALSE(OpenWith::launch("korvanel-test-painter.desktop", file));
    EXPECT_FALSE(OpenWith::launch("no-such-application.desktop", file));
    ASSERT_TRUE(OpenWith::launch(viewerId, file));
    EXPECT_EQ(applications.launchedWith(), file.string());
}

TEST(OpenWith, LaunchesTheDefaultApplicationOnlyForATypeThatHasOne) {
    const Applications& applications = Applications::get();
    test::TempDir session;
    const fs::path data = session / "data.bin";
    test::writeFile(data, std::string("\x00\x01\x02\xff binary", 11));
    EXPECT_FALSE(OpenWith::launchDefault(data));

    const fs::path file = session / "notes.txt";
    test::writeFile(file, "plain words\n");
    ASSERT_TRUE(OpenWith::launchDefault(file));
    EXPECT_EQ(applications.launchedWith(), file.string());
}

// Whatever the desktop registers for them, files that would run instead of
// opening get no applications and start none.
TEST(OpenWith, OffersNothingForFilesThatWouldRun) {
    Applications::get();
    test::TempDir session;
    struct Case {
        const char* name;
        const char* content;
        fs::perms mode;
    };
    const Case cases[] = {
        {"notes.txt", "plain words\n", fs::perms::owner_all},
        {"install.sh", "echo hi\n", fs::perms::owner_read | fs::perms::owner_write},
        {"missing.txt", nullptr, fs::perms::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = session / c.name;
        if (c.content != nullptr) {
            test::writeFile(file, c.content);
            fs::permissions(file, c.mode);
        }
        EXPECT_TRUE(OpenWith::applicationsFor(file).empty());
        EXPECT_FALSE(OpenWith::launch(viewerId, file));
        EXPECT_FALSE(OpenWith::launchDefault(file));
    }
}

} // namespace
} // namespace korvanel
