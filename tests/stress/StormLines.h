#pragma once

// What the storm's child tells the harness, one line per event on its
// standard output, each line written with one write(2) so that a kill never
// cuts one in half:
//
//   op <step> <what> [<objectId>]      an operation starts
//   done <step>                         it ended (or "fail <step> <reason>")
//   http <method> <path end>            a request leaves for the server
//   http-done <status>                  its answer arrived
//   edit-begin <objectId> <sha256>      the editor is about to save this content
//   edit <objectId> <sha256>            the save is complete
//   trust-begin <user> <pair>           the trust files are about to become these
//   trust <user> <pair>                 they are
//
// The harness counts every line as progress and kills the child after a
// number of lines that its seeded generator chose.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

namespace korvanel::stress {

// The files that the trust store writes. The pinned file is only ever read.
inline constexpr const char* writtenTrustFiles[] = {"origins-user.json", "origins-pair.json"};

// One word for a trust file's content, equal for equal JSON values: "none"
// when the file does not exist, "unreadable" when it is no JSON, else the
// hexadecimal hash of its compact form.
inline std::string trustSummary(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return "none";
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded()) {
        return "unreadable";
    }
    const std::size_t hash = std::hash<std::string>{}(value.dump());
    char text[17];
    std::snprintf(text, sizeof text, "%016zx", hash);
    return text;
}

// Writes one whole line to a descriptor (the child's standard output).
inline void writeLine(int fd, std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) {
            return; // the harness has gone; the kill follows
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace korvanel::stress
