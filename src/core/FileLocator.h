#pragma once

#include <string>
#include <string_view>

namespace korvanel {

// Which server file a session edits, validated once: the server's origin in
// normal form, the file's lower-case UUID, the local file name, and the file's
// resource URL on the server.
struct FileLocator {
    std::string origin;
    std::string objectId;
    std::string filename;
    std::string fileURL;

    // Throws HelperError::invalidFileURL or HelperError::insecureOrigin.
    static FileLocator make(std::string_view origin, std::string_view objectId,
                            std::string_view filename);
    // origin + "/local-edit/files/" + objectId; throws HelperError::invalidFileURL.
    static std::string makeFileURL(std::string_view origin, std::string_view objectId);
    // The canonical lower-case UUID text; throws HelperError::invalidFileURL.
    static std::string parseObjectId(std::string_view text);
    // Has the Unicode library build, once, the tables the file name checks
    // read. It builds them on first use and hands them to other threads with
    // atomics of its own, which the thread checker cannot see: a server calls
    // this before its threads start checking names at once.
    static void prepareNameChecks();

    bool operator==(const FileLocator&) const = default;
};

} // namespace korvanel
