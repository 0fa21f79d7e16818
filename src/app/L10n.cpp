/*
 * Looks up the agent's English texts by key and fills their printf-like placeholders. Both forms
 * of t search one static table, and a missing key comes back as the key itself. The form with
 * arguments passes the text to format, which uses the arguments left to right and formats integers
 * for the default QLocale. userMessage applies this to a HelperError's key and arguments. When
 * there are no arguments it uses the unformatted lookup.
 */
#include "L10n.h"

#include <QLocale>
#include <QString>

#include <map>

namespace korvanel::L10n {

namespace {

// The English texts. Each format takes the arguments its users pass, in order.
const std::map<std::string_view, std::string_view>& english() {
    // Built once, on the first call, and kept for the life of the process. Keys and texts are
    // views of string literals, so the returned reference and its views stay valid. Lookups
    // compare keys by their exact text.
    static const std::map<std::string_view, std::string_view> table = {
        {"error-invalid-launch-url", "Invalid launch link: %s"},
        {"error-invalid-file-url", "Invalid file address: %s"},
        {"error-locked-by", "The file is locked by %s."},
        {"error-locked-other", "The file is locked by another client."},
        {"error-http", "The server answered %lld: %s"},
        {"error-io", "%s"},
        {"error-insecure-origin", "Insecure site: %s"},
        {"error-origin-denied", "This site is not allowed: %s"},
        {"error-unauthorized", "The server no longer accepts the ticket."},
        {"error-conflict", "The file was changed on the server."},
        {"error-precondition", "The file changed on the server meanwhile."},
        {"error-unreadable", "The file could not be read."},
        {"error-unsigned-config", "The server's configuration is not signed correctly."},
        {"notify-opening-title", "Opening %s"},
        {"notify-opening-body", "The file is downloaded and opened in your editor."},
        {"notify-file-locked-title", "File is locked"},
        {"notify-locked-by", "%s is editing this file."},
        {"notify-locked-other", "Another client is editing this file."},
        {"notify-ticket-expired-title", "Ticket expired"},
        {"notify-ticket-expired-body", "Choose Edit locally again in your browser."},
        {"notify-ticket-rebind-body", "Open the file again from your browser to upload it."},
        {"notify-could-not-open-title", "Could not open %s"},
        {"notify-file-not-downloaded", "The file was not downloaded."},
        {"notify-closed-title", "%s closed"},
        {"notify-closed-body", "Your changes were uploaded."},
        {"notify-upload-failed-title", "Upload failed"},
        {"alert-allow-title", "Allow %s to open files with Korvanel Desk?"},
        {"alert-connect-title", "Connect %s with Korvanel Desk?"},
        {"alert-site-body",
         "Only allow sites you trust. They can ask to open files on their server."},
        {"alert-deny", "Deny"},
        {"alert-allow", "Allow"},
        {"alert-connect", "Connect"},
        {"alert-discard-title", "Discard this session?"},
        {"alert-discard-body", "The local copy and any changes not uploaded are deleted."},
        {"alert-discard", "Discard"},
        {"alert-cancel", "Cancel"},
        {"menu-counts", "Open: %lld, needing recovery: %lld"},
        {"menu-open-sessions", "Open files"},
        {"menu-needs-recovery", "Needs recovery"},
        {"menu-session-title", "%s — %s (%s)"},
        {"status-open", "open"},
        {"status-uploaded", "uploaded"},
        {"status-needs-ticket", "needs ticket"},
        {"status-conflict", "conflict"},
        {"status-error", "error"},
        {"status-dirty", "unsaved changes"},
        {"menu-show-in-folder", "Show in Folder"},
        {"menu-open-local-file", "Open Local File"},
        {"menu-save-copy", "Save a Copy…"},
        {"menu-retry-upload", "Retry Upload"},
        {"menu-discard", "Discard…"},
        {"menu-settings", "Settings…"},
        {"menu-quit", "Quit Korvanel Desk"},
        {"settings-title", "Korvanel Desk Settings"},
        {"settings-allowed-sites", "Allowed sites"},
        {"settings-allowed-hint", "One site per line, for example https://files.example.com"},
        {"settings-managed-sites", "Managed sites"},
        {"settings-none", "None"},
        {"settings-prompt", "Ask before allowing unknown sites"},
        {"settings-prompt-hint", "When off, only the sites above may use Korvanel Desk."},
        {"settings-open-log", "Open Log"},
        {"settings-done", "Done"},
    };
    return table;
}

// Fills "%s", "%lld" (and "%d", "%ld") in order; "%%" is one "%".
std::string format(std::string_view text, const std::vector<Argument>& arguments) {
    std::string out;
    std::size_t next = 0;
    // Walks the text once and copies plain characters. Example: "Open: %lld, needing recovery:
    // %lld" with {3, 1}. At the first "%" the "l"s are skipped to reach "d", 3 is written, and i
    // jumps to that "d". The same happens for 1, which gives "Open: 3, needing recovery: 1".
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" as the last character has nothing after it to read, so it is copied as it is.
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        if (text[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Any run of "l" length letters is skipped; the letter after the run decides whether this
        // is a placeholder.
        std::size_t end = i + 1;
        while (end < text.size() && text[end] == 'l')
            ++end;
        // If that letter is not s, d or @, or the text ends in "l"s, only the "%" is copied here.
        // The next turns of the loop copy the characters after it, so "%x" stays "%x".
        if (end == text.size() || (text[end] != 's' && text[end] != 'd' && text[end] != '@')) {
            out += text[i];
            continue;
        }
        // The argument's own type decides how it is written, not the placeholder letter. An
        // integer is formatted for the default QLocale, for example 1234 as "1,234" in an English
        // locale. Any other argument is inserted as its string. Once the arguments run out,
        // placeholders produce nothing, and extra arguments are never read.
        if (next < arguments.size()) {
            const Argument& value = arguments[next++];
            if (const auto* number = std::get_if<std::int64_t>(&value))
                out += QLocale().toString(static_cast<qlonglong>(*number)).toStdString();
            else
                out += std::get<std::string>(value);
        }
        // Moves to the placeholder letter; the loop's increment then steps past it.
        i = end;
    }
    return out;
}

} // namespace

std::string t(std::string_view key) {
    const auto& table = english();
    const auto found = table.find(key);
    return found == table.end() ? std::string(key) : std::string(found->second);
}

std::string t(std::string_view key, const std::vector<Argument>& arguments) {
    const auto& table = english();
    const auto found = table.find(key);
    // A missing key returns the key itself and ignores the arguments, so the user sees the key
    // rather than an empty text.
    if (found == table.end())
        return std::string(key);
    return format(found->second, arguments);
}

} // namespace korvanel::L10n

namespace korvanel {

std::string userMessage(const HelperError& error) {
    const auto arguments = error.messageArguments();
    // With no arguments the unformatted lookup is used, so a "%s" in a text such as "error-io"
    // would stay literal.
    return arguments.empty() ? L10n::t(error.messageKey()) : L10n::t(error.messageKey(), arguments);
}

} // namespace korvanel
