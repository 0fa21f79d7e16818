#include "HelperError.h"
#include "L10n.h"
#include "ScopedEnv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvanel {
namespace {

using test::ScopedEnv;
using Env = std::optional<std::string>;

// Sets the three variables that choose the language, and LC_NUMERIC, for one
// test; unset ones are removed so the machine's own locale plays no part.
struct LocaleEnv {
    LocaleEnv(Env all, Env messages, Env lang, Env numeric = std::nullopt)
        : all_("LC_ALL", all), messages_("LC_MESSAGES", messages), lang_("LANG", lang),
          numeric_("LC_NUMERIC", numeric) {}
    ScopedEnv all_, messages_, lang_, numeric_;
};

struct LanguageCase {
    Env all, messages, lang;
    std::string language;
    std::string quit; // the text of "menu-quit" that results
};

TEST(L10n, TheLanguageComesFromTheFirstSetVariableOfLcAllLcMessagesLang) {
    const std::string english = "Quit Korvanel Desk";
    const std::string german = "Korvanel Desk beenden";
    const std::vector<LanguageCase> cases = {
        {std::nullopt, std::nullopt, "de_DE.UTF-8", "de", german},
        {"en_US.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8", "en", english},
        {std::nullopt, "de_AT.UTF-8", "en_GB.UTF-8", "de", german},
        {"", "", "de_CH.UTF-8@euro", "de", german}, // empty counts as unset
        {std::nullopt, std::nullopt, "C", "en", english},
        {std::nullopt, std::nullopt, std::nullopt, "en", english},
        {"C.UTF-8", std::nullopt, "de_DE.UTF-8", "en", english},
        // A language without a table reads the English one.
        {std::nullopt, std::nullopt, "fr_FR.UTF-8", "fr", english},
    };
    for (const LanguageCase& c : cases) {
        SCOPED_TRACE(c.all.value_or("-") + " " + c.messages.value_or("-") + " " +
                     c.lang.value_or("-"));
        LocaleEnv env(c.all, c.messages, c.lang);
        EXPECT_EQ(L10n::messagesLanguage(), c.language);
        EXPECT_EQ(L10n::t("menu-quit"), c.quit);
    }
}

TEST(L10n, AMissingKeyYieldsTheKeyWithOrWithoutArguments) {
    LocaleEnv env(std::nullopt, std::nullopt, "de_DE.UTF-8");
    EXPECT_EQ(L10n::t("no-such-key"), "no-such-key");
    EXPECT_EQ(L10n::t("no-such-key", "a", 3), "no-such-key");
}

TEST(L10n, WithoutArgumentsTheTextIsReturnedUnformatted) {
    LocaleEnv env("en_US.UTF-8", std::nullopt, std::nullopt);
    EXPECT_EQ(L10n::t("progress-downloading"), "Downloading %s — %lld %%");
    EXPECT_EQ(L10n::t("progress-downloading", "a.odt", 45), "Downloading a.odt — 45 %");
    // HelperError cases without payload pass an empty list: still unformatted.
    EXPECT_EQ(L10n::t("progress-downloading", std::vector<L10n::Argument>{}),
              "Downloading %s — %lld %%");
}

TEST(L10n, NumbersFollowTheNumericLocaleAndTextsTheMessagesLanguage) {
    {
        LocaleEnv env("en_US.UTF-8", std::nullopt, std::nullopt);
        EXPECT_EQ(L10n::t("menu-counts", 1234567, 2), "1,234,567 open, 2 need recovery");
    }
    {
        LocaleEnv env("de_DE.UTF-8", std::nullopt, std::nullopt);
        EXPECT_EQ(L10n::t("menu-counts", 1234567, 2), "1.234.567 offen, 2 wiederherzustellen");
    }
    {
        // English texts, German digit grouping: each category is its own.
        LocaleEnv env(std::nullopt, std::nullopt, "en_US.UTF-8", "de_DE.UTF-8");
        EXPECT_EQ(L10n::t("menu-counts", 1234, -5), "1.234 open, -5 need recovery");
    }
}

TEST(L10n, FormatFillsDirectivesAndCopiesWhatItCannotFill) {
    struct Case {
        std::string format;
        std::vector<L10n::Argument> arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"%s and %s", {std::string("a"), std::string("b")}, "a and b"},
        {"%2$s before %1$s", {std::string("a"), std::string("b")}, "b before a"},
        {"%d %i %u %ld %lld %zu %@", {1, 2, 3, 4, 5, 6, std::string("x")}, "1 2 3 4 5 6 x"},
        {"100%% sure", {std::string("unused")}, "100% sure"},
        {"%s", {std::int64_t{12345}}, "12,345"},   // a number in a text directive
        {"%d", {std::string("seven")}, "seven"},   // a text in a number directive
        {"%s %s", {std::string("one")}, "one %s"}, // no second argument
        {"%3$s", {std::string("one")}, "%3$s"},    // no third argument
        {"%x %5s ends in %", {std::string("a")}, "%x %5s ends in %"}, // not understood
        {"%0$s", {std::string("a")}, "%0$s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(L10n::format(c.format, c.arguments, "en_US"), c.expected);
    }
}

// The directives of a text, in order, so a translation that drops, adds or
// changes an argument is caught.
std::vector<std::string> directives(const std::string& text) {
    std::vector<std::string> result;
    for (std::size_t pos = text.find('%'); pos != std::string::npos; pos = text.find('%', pos)) {
        std::size_t end = pos + 1;
        while (end < text.size() &&
               std::string("0123456789$hlqzjt").find(text[end]) != std::string::npos) {
            ++end;
        }
        result.push_back(text.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    return result;
}

TEST(L10n, EveryTableHasEveryEnglishKeyWithTheSameArguments) {
    const std::vector<std::string> languages = L10n::languages();
    ASSERT_GE(languages.size(), 2u);
    const std::vector<std::string> englishKeys = L10n::keys("en");
    ASSERT_FALSE(englishKeys.empty());
    for (const std::string& language : languages) {
        SCOPED_TRACE(language);
        EXPECT_EQ(L10n::keys(language), englishKeys);
        for (const std::string& key : englishKeys) {
            const auto text = L10n::lookup(language, key);
            ASSERT_TRUE(text) << key;
            EXPECT_EQ(directives(*text), directives(*L10n::lookup("en", key))) << key;
        }
    }
}

TEST(L10n, EnglishHasATextForEveryKeyTheShellUses) {
    const std::vector<std::string> used = {"error-invalid-launch-url",
                                           "error-invalid-file-url",
                                           "error-locked-by",
                                           "error-locked-other",
                                           "error-http",
                                           "error-io",
                                           "error-insecure-origin",
                                           "error-origin-denied",
                                           "error-unauthorized",
                                           "error-conflict",
                                           "error-precondition",
                                           "error-unreadable",
                                           "error-unsigned-config",
                                           "notify-opening-title",
                                           "notify-opening-body",
                                           "notify-file-locked-title",
                                           "notify-locked-by",
                                           "notify-locked-other",
                                           "notify-ticket-expired-title",
                                           "notify-ticket-expired-body",
                                           "notify-could-not-open-title",
                                           "notify-file-not-downloaded",
                                           "notify-closed-title",
                                           "notify-closed-body",
                                           "notify-upload-failed-title",
                                           "notify-ticket-rebind-body",
                                           "alert-allow-title",
                                           "alert-connect-title",
                                           "alert-site-body",
                                           "alert-deny",
                                           "alert-allow",
                                           "alert-connect",
                                           "alert-discard-title",
                                           "alert-discard-body",
                                           "alert-discard",
                                           "alert-cancel",
                                           "menu-counts",
                                           "menu-open-sessions",
                                           "menu-needs-recovery",
                                           "menu-session-title",
                                           "menu-show-in-folder",
                                           "menu-open-local-file",
                                           "menu-save-copy",
                                           "menu-retry-upload",
                                           "menu-discard",
                                           "menu-settings",
                                           "menu-quit",
                                           "status-open",
                                           "status-uploaded",
                                           "status-needs-ticket",
                                           "status-conflict",
                                           "status-error",
                                           "status-dirty",
                                           "settings-title",
                                           "settings-allowed-sites",
                                           "settings-allowed-hint",
                                           "settings-managed-sites",
                                           "settings-none",
                                           "settings-prompt",
                                           "settings-prompt-hint",
                                           "settings-open-log",
                                           "settings-done"};
    for (const std::string& key : used) {
        EXPECT_TRUE(L10n::lookup("en", key)) << key;
    }
}

TEST(HelperErrorUserMessage, EveryCaseFindsItsTextAndCarriesItsArguments) {
    LocaleEnv env("en_US.UTF-8", std::nullopt, std::nullopt);
    const std::vector<HelperError> errors = {HelperError::invalidLaunchURL("x:y"),
                                             HelperError::invalidFileURL("f"),
                                             HelperError::locked(std::nullopt, "lock-id-7"),
                                             HelperError::locked("Ann", "lock-id-7"),
                                             HelperError::http(1500, "busy"),
                                             HelperError::io("no HTTP response"),
                                             HelperError::insecureOrigin("http://a"),
                                             HelperError::originDenied("https://a"),
                                             HelperError::unauthorized(),
                                             HelperError::conflict(),
                                             HelperError::preconditionFailed(),
                                             HelperError::unreadable(),
                                             HelperError::unsignedConfig()};
    for (const HelperError& error : errors) {
        SCOPED_TRACE(error.description());
        const std::string message = error.userMessage();
        EXPECT_EQ(message.find(error.messageKey()), std::string::npos) << message;
        EXPECT_EQ(message.find('%'), std::string::npos) << message;
        EXPECT_EQ(message.find("lock-id-7"), std::string::npos) << message;
        for (const auto& argument : error.messageArguments()) {
            if (const auto* text = std::get_if<std::string>(&argument)) {
                EXPECT_NE(message.find(*text), std::string::npos) << message;
            }
        }
    }
    EXPECT_EQ(HelperError::http(1500, "busy").userMessage(),
              "The server answered with error 1,500: busy");
    EXPECT_EQ(HelperError::locked(std::nullopt, "L").userMessage(),
              "The file is locked by another client.");
}

TEST(HelperErrorUserMessage, FollowsTheUsersLanguage) {
    LocaleEnv env(std::nullopt, std::nullopt, "de_DE.UTF-8");
    EXPECT_EQ(HelperError::locked("Ann", std::nullopt).userMessage(),
              "Die Datei ist von Ann gesperrt.");
}

} // namespace
} // namespace korvanel
