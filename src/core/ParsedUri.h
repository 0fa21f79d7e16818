#pragma once

#include <uriparser/Uri.h>

#include <string_view>

namespace korvanel {

// uriparser's view of one URL text (RFC 3986), owning the parser's
// allocations. The text must outlive the object: the parts point into it.
class ParsedUri {
  public:
    explicit ParsedUri(std::string_view text) {
        const char* errorPos = nullptr;
        ok_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) ==
              URI_SUCCESS;
    }
    ~ParsedUri() {
        // A failed parse has already released what it allocated.
        if (ok_) {
            uriFreeUriMembersA(&uri_);
        }
    }
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;

    bool ok() const { return ok_; }
    const UriUriA& uri() const { return uri_; }

  private:
    UriUriA uri_{};
    bool ok_ = false;
};

} // namespace korvanel
