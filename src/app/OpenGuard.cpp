#include "OpenGuard.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QString>

#include <array>
#include <system_error>

namespace korvanel::OpenGuard {

namespace {

// Types whose default handler runs the file. Scripts of every language
// (Python, Perl, JavaScript, AppImages …) inherit application/x-executable in
// the shared MIME database, so these five cover them.
constexpr std::array runnableTypes = {
    "application/x-executable", "application/x-sharedlib",         "application/x-shellscript",
    "application/x-desktop",    "application/x-ms-dos-executable",
};

std::optional<std::string> runnableType(const QMimeType& type) {
    for (const char* runnable : runnableTypes) {
        if (type.inherits(QString::fromLatin1(runnable))) {
            return type.name().toStdString();
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> refusal(const std::filesystem::path& file) {
    std::error_code error;
    // The target counts, not a link to it: the handler opens what it points at.
    const auto status = std::filesystem::status(file, error);
    if (error) {
        return "unreadable: " + error.message();
    }
    if (!std::filesystem::is_regular_file(status)) {
        return std::string("not a regular file");
    }
    using std::filesystem::perms;
    if ((status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
        perms::none) {
        return std::string("execute bit");
    }
    // A name and a content can disagree ("report.pdf" holding a program);
    // the desktop's handler may judge by either, so both must be harmless.
    const QMimeDatabase types;
    const auto name = QString::fromStdString(file.string());
    if (auto type = runnableType(types.mimeTypeForFile(name, QMimeDatabase::MatchExtension))) {
        return "type " + *type + " by name";
    }
    if (auto type = runnableType(types.mimeTypeForFile(name, QMimeDatabase::MatchContent))) {
        return "type " + *type + " by content";
    }
    return std::nullopt;
}

} // namespace korvanel::OpenGuard
