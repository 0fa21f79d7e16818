#include "FileLocator.h"

#include "HelperError.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanel {
namespace {

using namespace std::string_literals;

const std::string id = "3f2b7c1e-9a4d-4e6f-8b1a-0c2d3e4f5a6b";

std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

HelperError makeError(const std::string& origin, const std::string& objectId,
                      const std::string& filename) {
    try {
        FileLocator::make(origin, objectId, filename);
    } catch (const HelperError& e) {
        return e;
    }
    ADD_FAILURE() << "accepted: " << origin << " " << objectId << " " << filename;
    return HelperError::io("accepted");
}

TEST(FileLocator, MakeNormalisesEachPart) {
    const FileLocator locator =
        FileLocator::make(" HTTPS://Files.Example.com:443/app?x=1#y ",
                          "  3F2B7C1E-9A4D-4E6F-8B1A-0C2D3E4F5A6B\n", "  Quarterly report.xlsx\t");
    EXPECT_EQ(locator, (FileLocator{"https://files.example.com", id, "Quarterly report.xlsx",
                                    "https://files.example.com/local-edit/files/" + id}));
}

TEST(FileLocator, LoopbackHttpAndOtherPortsAreKept) {
    EXPECT_EQ(FileLocator::make("http://localhost:8080", id, "a.txt").fileURL,
              "http://127.0.0.1:8080/local-edit/files/" + id);
    EXPECT_EQ(FileLocator::make("https://[2001:db8::1]:8443", id, "a.txt").fileURL,
              "https://[2001:db8::1]:8443/local-edit/files/" + id);
}

struct RefusalCase {
    std::string origin;
    std::string objectId;
    std::string filename;
    HelperError error;
};

class FileLocatorRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(FileLocatorRefuses, WithTheErrorOfTheFirstFaultyPart) {
    const RefusalCase& c = GetParam();
    EXPECT_EQ(makeError(c.origin, c.objectId, c.filename), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, FileLocatorRefuses,
    testing::Values(
        RefusalCase{"files.example.com", id, "a", HelperError::invalidFileURL("files.example.com")},
        RefusalCase{" https:// ", "bad", "", HelperError::invalidFileURL(" https:// ")},
        RefusalCase{"http://Files.Example.com:80/x", "bad", "",
                    HelperError::insecureOrigin("http://files.example.com")},
        RefusalCase{"ftp://localhost", id, "a", HelperError::insecureOrigin("ftp://127.0.0.1")}));

INSTANTIATE_TEST_SUITE_P(
    ObjectIds, FileLocatorRefuses,
    testing::Values(
        RefusalCase{"https://a.example", "{" + id + "}", "",
                    HelperError::invalidFileURL("{" + id + "}")},
        RefusalCase{"https://a.example", " " + id.substr(1) + " ", "a",
                    HelperError::invalidFileURL(" " + id.substr(1) + " ")},
        RefusalCase{"https://a.example", id + "0", "a", HelperError::invalidFileURL(id + "0")},
        RefusalCase{"https://a.example", "3f2b7c1e9a4d4e6f8b1a0c2d3e4f5a6b", "a",
                    HelperError::invalidFileURL("3f2b7c1e9a4d4e6f8b1a0c2d3e4f5a6b")},
        RefusalCase{"https://a.example", "3f2b7c1e-9a4d-4e6f-8b1a_0c2d3e4f5a6b", "a",
                    HelperError::invalidFileURL("3f2b7c1e-9a4d-4e6f-8b1a_0c2d3e4f5a6b")},
        RefusalCase{"https://a.example", "gf2b7c1e-9a4d-4e6f-8b1a-0c2d3e4f5a6b", "a",
                    HelperError::invalidFileURL("gf2b7c1e-9a4d-4e6f-8b1a-0c2d3e4f5a6b")},
        RefusalCase{"https://a.example", "urn:uuid:" + id, "a",
                    HelperError::invalidFileURL("urn:uuid:" + id)},
        RefusalCase{"https://a.example", "", "a", HelperError::invalidFileURL("")}));

INSTANTIATE_TEST_SUITE_P(
    Filenames, FileLocatorRefuses,
    testing::Values(
        RefusalCase{"https://a.example", id, "", HelperError::invalidFileURL("")},
        RefusalCase{"https://a.example", id, " \n ", HelperError::invalidFileURL(" \n ")},
        RefusalCase{"https://a.example", id, " . ", HelperError::invalidFileURL(" . ")},
        RefusalCase{"https://a.example", id, "..", HelperError::invalidFileURL("..")},
        RefusalCase{"https://a.example", id, "a/b", HelperError::invalidFileURL("a/b")},
        RefusalCase{"https://a.example", id, "a\\b", HelperError::invalidFileURL("a\\b")},
        RefusalCase{"https://a.example", id, "a\tb", HelperError::invalidFileURL("a\tb")},
        RefusalCase{"https://a.example", id, "a\0b"s, HelperError::invalidFileURL("a\0b"s)},
        RefusalCase{"https://a.example", id, "a\x7f", HelperError::invalidFileURL("a\x7f")},
        RefusalCase{"https://a.example", id, "in\u200Bvisible",
                    HelperError::invalidFileURL("in\u200Bvisible")},
        RefusalCase{"https://a.example", id, "evil\u202Etxt.exe",
                    HelperError::invalidFileURL("evil\u202Etxt.exe")},
        RefusalCase{"https://a.example", id, "\xef\xbb\xbfname", // a byte-order mark (Cf)
                    HelperError::invalidFileURL("\xef\xbb\xbfname")},
        RefusalCase{"https://a.example", id, "bad\xff.txt",
                    HelperError::invalidFileURL("bad\xff.txt")},
        RefusalCase{"https://a.example", id, std::string(256, 'x'),
                    HelperError::invalidFileURL(std::string(256, 'x'))},
        RefusalCase{"https://a.example", id, repeat("e\u0301", 256),
                    HelperError::invalidFileURL(repeat("e\u0301", 256))},
        // Names that would land on the session's own record.
        RefusalCase{"https://a.example", id, " state.json ",
                    HelperError::invalidFileURL(" state.json ")},
        RefusalCase{"https://a.example", id, ".state.json.tmp-Ab12Cd",
                    HelperError::invalidFileURL(".state.json.tmp-Ab12Cd")}));

TEST(FileLocator, NamesUpToTwoHundredFiftyFiveUserPerceivedCharactersAreAccepted) {
    for (const std::string& name :
         {std::string(255, 'x'), repeat("e\u0301", 255), repeat("\U0001F1E9\U0001F1EA", 255),
          repeat("한", 255), " " + std::string(255, 'x') + " ", "..."s, ".hidden"s,
          "a" + repeat("\u0301", 100000), "State.json"s, "state.json.txt"s}) {
        EXPECT_NO_THROW(FileLocator::make("https://a.example", id, name)) << name.size();
    }
}

TEST(FileLocator, MakeFileURLTakesTheIdentifierAsAlreadyEncoded) {
    EXPECT_EQ(FileLocator::makeFileURL("https://a.example", id),
              "https://a.example/local-edit/files/" + id);
    EXPECT_EQ(FileLocator::makeFileURL("https://a.example", "%41b"),
              "https://a.example/local-edit/files/%41b");
    EXPECT_EQ(FileLocator::makeFileURL("https://a.example:8443/x?q#f", "x"),
              "https://a.example:8443/local-edit/files/x");
}

TEST(FileLocator, MakeFileURLRefusesWhatCannotFormAFileURL) {
    const std::vector<std::pair<std::string, std::string>> cases{{"no origin", id},
                                                                 {"https://", id},
                                                                 {"", id},
                                                                 {"https://a.example", "a/b"},
                                                                 {"https://a.example", "a?b"},
                                                                 {"https://a.example", "a#b"},
                                                                 {"https://a.example", "a b"},
                                                                 {"https://a.example", "%zz"},
                                                                 {"https://a.example", "é"},
                                                                 {"https://a.example", "a\0b"s}};
    for (const auto& [origin, objectId] : cases) {
        try {
            FileLocator::makeFileURL(origin, objectId);
            ADD_FAILURE() << origin << " " << objectId;
        } catch (const HelperError& e) {
            EXPECT_EQ(e, HelperError::invalidFileURL(origin));
        }
    }
}

} // namespace
} // namespace korvanel
