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

    bool operator==(const FileLocator&) const = default;
};

} // namespace korvanel
