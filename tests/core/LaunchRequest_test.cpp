#include "LaunchRequest.h"

#include "ErrorTexts.h"
#include "HelperError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace korvanel {
namespace {

using namespace std::string_literals;
using test::allTexts;

const std::string id = "3f2b7c1e-9a4d-4e6f-8b1a-0c2d3e4f5a6b";
const std::string ticket = "TKT-5ecret-ticket-0123456789";

// An open body with the given members after the four required ones; each
// member text is written into the JSON as it stands.
std::string body(const std::string& origin = "\"https://files.example.com\"",
                 const std::string& objectId = "\"" + id + "\"",
                 const std::string& filename = "\"report.docx\"",
                 const std::string& token = "\"" + ticket + "\"", const std::string& extra = "") {
    return "{\"origin\":" + origin + ",\"objectId\":" + objectId + ",\"filename\":" + filename +
           ",\"token\":" + token + extra + "}";
}

HelperError bodyError(const std::string& text) {
    try {
        LaunchRequest::parseOpenBody(text);
    } catch (const HelperError& e) {
        return e;
    }
    ADD_FAILURE() << "accepted: " << text;
    return HelperError::io("accepted");
}

TEST(LaunchRequest, ParsesAWellFormedBody) {
    const LaunchRequest request = LaunchRequest::parseOpenBody(
        body("\" https://Files.Example.com:443/app \"", "\"" + id + "\"", "\" report.docx \"",
             "\"  " + ticket + "\\n\"", ",\"mode\":\"view\",\"other\":[1,2]"));
    EXPECT_EQ(request.locator, FileLocator::make("https://files.example.com", id, "report.docx"));
    EXPECT_EQ(request.token, ticket);
    EXPECT_EQ(request.mode, EditMode::view);
    EXPECT_TRUE(request.viewOnly());
}

TEST(LaunchRequest, BytesAroundTheObjectAreIgnored) {
    const std::string framed = "\xef\xbb\xbf  " + body() + "\r\n\x01";
    const LaunchRequest request = LaunchRequest::parseOpenBody(framed);
    EXPECT_EQ(request.token, ticket);
    EXPECT_EQ(request.mode, EditMode::edit);
    EXPECT_FALSE(request.viewOnly());
}

struct ModeCase {
    std::string member;
    EditMode mode;
};

class LaunchRequestMode : public testing::TestWithParam<ModeCase> {};

TEST_P(LaunchRequestMode, IsReadWithoutRegardToLetterCaseAndDefaultsToEdit) {
    EXPECT_EQ(LaunchRequest::parseOpenBody(body("\"https://a.example\"", "\"" + id + "\"", "\"a\"",
                                                "\"t\"", GetParam().member))
                  .mode,
              GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchRequestMode,
                         testing::Values(ModeCase{"", EditMode::edit},
                                         ModeCase{",\"mode\":\"VIEW\"", EditMode::view},
                                         ModeCase{",\"mode\":\"Edit\"", EditMode::edit},
                                         ModeCase{",\"mode\":\"view\"", EditMode::view},
                                         ModeCase{",\"mode\":3", EditMode::edit},
                                         ModeCase{",\"mode\":null", EditMode::edit},
                                         ModeCase{",\"mode\":[\"view\"]", EditMode::edit}));

TEST(LaunchRequest, AnUnknownModeIsShownAsSent) {
    EXPECT_EQ(bodyError(body("\"https://a.example\"", "\"" + id + "\"", "\"a\"", "\"t\"",
                             ",\"mode\":\"Read-Only\"")),
              HelperError::invalidLaunchURL("unknown mode: Read-Only"));
    EXPECT_EQ(bodyError(body("\"https://a.example\"", "\"" + id + "\"", "\"a\"", "\"t\"",
                             ",\"mode\":\" view\"")),
              HelperError::invalidLaunchURL("unknown mode:  view"));
}

TEST(LaunchRequest, ChecksRunInTheirFixedOrder) {
    // shape, then token, then origin, identifier and file name, then mode
    EXPECT_EQ(bodyError(body("1", "\"bad\"", "\"..\"", "\" \"")).kind(),
              HelperError::Case::invalidLaunchURL);
    EXPECT_EQ(bodyError(body("\"nope\"", "\"bad\"", "\"..\"", "\" \\t \"")),
              HelperError::invalidLaunchURL("missing token"));
    EXPECT_EQ(
        bodyError(body("\"http://a.example\"", "\"bad\"", "\"..\"", "\"t\"", ",\"mode\":\"x\"")),
        HelperError::insecureOrigin("http://a.example"));
    EXPECT_EQ(
        bodyError(body("\"https://a.example\"", "\"bad\"", "\"..\"", "\"t\"", ",\"mode\":\"x\"")),
        HelperError::invalidFileURL("bad"));
    EXPECT_EQ(bodyError(body("\"https://a.example\"", "\"" + id + "\"", "\"..\"", "\"t\"",
                             ",\"mode\":\"x\"")),
              HelperError::invalidFileURL(".."));
}

struct ShapeCase {
    std::string body;
    std::string payload;
};

class LaunchRequestShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(LaunchRequestShape, ShowsTheWholeBodyWithTheTicketRedacted) {
    const HelperError error = bodyError(GetParam().body);
    EXPECT_EQ(error, HelperError::invalidLaunchURL(GetParam().payload));
    EXPECT_EQ(allTexts(error).find("5ecret"), std::string::npos) << allTexts(error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchRequestShape,
    testing::Values(
        // a member of the wrong type; the body as received, framing included
        ShapeCase{" " + body("\"https://a.example\"", "42") + "\n",
                  " " + body("\"https://a.example\"", "42", "\"report.docx\"", "\"<redacted>\"") +
                      "\n"},
        ShapeCase{"{\"origin\":\"https://a.example\",\"token\":\"" + ticket + "\"}",
                  "{\"origin\":\"https://a.example\",\"token\":\"<redacted>\"}"},
        ShapeCase{body("null"),
                  body("null", "\"" + id + "\"", "\"report.docx\"", "\"<redacted>\"")},
        ShapeCase{body("\"https://a.example\"", "\"" + id + "\"", "\"a\"", "9876543210"),
                  body("\"https://a.example\"", "\"" + id + "\"", "\"a\"", "\"<redacted>\"")},
        ShapeCase{"[]", "[]"}, ShapeCase{"{}", "{}"},
        // an object inside an array, with a ticket in a nested object too
        ShapeCase{"[{\"token\" : \"" + ticket + "\", \"a\":{\"token\":true}}]",
                  "[{\"token\" : \"<redacted>\", \"a\":{\"token\":\"<redacted>\"}}]"},
        ShapeCase{"[\"token\", \"" + ticket.substr(0, 3) + "\"]",
                  "[\"token\", \"" + ticket.substr(0, 3) + "\"]"},
        // duplicate members, escaped member names and escapes in the ticket
        ShapeCase{"{\"token\":\"" + ticket + "\",\"tok\\u0065n\":\"" + ticket + "\\\"\\u0041\"}",
                  "{\"token\":\"<redacted>\",\"tok\\u0065n\":\"<redacted>\"}"},
        // "token" as a value or inside another string is no member
        ShapeCase{"{\"a\":\"token\",\"b\":\"\\\"token\\\":\\\"x\\\"\"}",
                  "{\"a\":\"token\",\"b\":\"\\\"token\\\":\\\"x\\\"\"}"},
        // bytes outside the object that are not UTF-8 are replaced
        ShapeCase{"\xff{\"x\":1}\xfe", "\uFFFD{\"x\":1}\uFFFD"},
        // a ticket that is an object, or a "token" outside the object, cannot be
        // cut out with certainty: the body is withheld
        ShapeCase{"{\"token\":{\"v\":\"" + ticket + "\"}}", "<body redacted>"},
        ShapeCase{"{\"token\":[\"" + ticket + "\"]}", "<body redacted>"},
        ShapeCase{"\"token\":\"" + ticket + "\" {\"a\":1}", "<body redacted>"},
        ShapeCase{"{\"a\":1} TOKEN=" + ticket, "<body redacted>"}));

struct SyntaxCase {
    std::string body;
};

class LaunchRequestSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(LaunchRequestSyntax, IsTheJsonReadersErrorAndNeverQuotesTheBody) {
    try {
        LaunchRequest::parseOpenBody(GetParam().body);
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(std::string(e.what()).find("5ecret"), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchRequestSyntax,
                         testing::Values(SyntaxCase{""}, SyntaxCase{"   "}, SyntaxCase{"} {"},
                                         SyntaxCase{"}\"token\":\"" + ticket + "\"{"},
                                         SyntaxCase{"\"just a string\""}, SyntaxCase{"42"},
                                         SyntaxCase{"null"}, SyntaxCase{"{\"token\":\"" + ticket},
                                         SyntaxCase{"{\"token\":\"" + ticket + "\\q\"}"},
                                         SyntaxCase{"{\"token\":\"" + ticket + "\x01\"}"},
                                         SyntaxCase{"{\"token\":\"" + ticket + "\xff\"}"},
                                         SyntaxCase{"{\"token\":" + ticket + "}"},
                                         SyntaxCase{"{\"token\":\"" + ticket + "\"} {\"a\":1}"},
                                         SyntaxCase{"{\"token\":\"" + ticket + "\",}"},
                                         SyntaxCase{"{\"token\":\"" + "\0"s + ticket + "\"}"}));

TEST(LaunchRequest, ANumberBeyondRangeIsAReaderErrorThatDoesNotQuoteIt) {
    for (const std::string& number : {"918273645e999"s, "-918273645E+999"s}) {
        try {
            LaunchRequest::parseOpenBody("{\"token\":" + number + "}");
            ADD_FAILURE() << "accepted";
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_EQ(std::string(e.what()).find("918273645"), std::string::npos) << e.what();
        }
    }
}

TEST(LaunchRequest, AnEmptyTicketIsMissing) {
    for (const std::string& token : {"\"\""s, "\"  \\n\\t \""s, "\"\\u00a0\""s}) {
        EXPECT_EQ(bodyError(body("\"https://a.example\"", "\"" + id + "\"", "\"a\"", token)),
                  HelperError::invalidLaunchURL("missing token"));
    }
}

TEST(LaunchRequest, HostileBodiesFailCalmly) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(LaunchRequest::parseOpenBody(deep), HelperError);
    const std::string deepObject = std::string(100000, '{');
    EXPECT_THROW(LaunchRequest::parseOpenBody(deepObject), nlohmann::json::parse_error);
    const std::string huge =
        body("\"https://a.example\"", "\"" + id + "\"", "\"" + std::string(1 << 20, 'n') + "\"");
    EXPECT_EQ(bodyError(huge), HelperError::invalidFileURL(std::string(1 << 20, 'n')));
    EXPECT_THROW(LaunchRequest::parseOpenBody(std::string(1 << 16, '\0')),
                 nlohmann::json::parse_error);
}

} // namespace
} // namespace korvanel
