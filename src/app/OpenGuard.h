#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvanel::OpenGuard {

// Why handing `file` to the user's default application would run it rather
// than open it, or nothing when it is safe to hand over. A downloaded file is
// outside input: an executable, a script, a launcher or an AppImage would be
// started by the desktop's default handler instead of being shown in an
// editor. The reason is a short fixed phrase with the offending type, fit for
// a log line ("execute bit", "type application/x-shellscript by content").
// A file that cannot be examined is refused too.
std::optional<std::string> refusal(const std::filesystem::path& file);

} // namespace korvanel::OpenGuard
