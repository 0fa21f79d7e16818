#pragma once

#include <uriparser/Uri.h>

#include <cstddef>
#include <string_view>

namespace korvanel {

// Where uriparser's allocations for one parse go: a small buffer inside the
// object while they fit, the heap beyond. A short URL (an origin, a request
// target) is then parsed without touching the heap, which matters on the
// loopback server's request path. Blocks in the buffer are never reused;
// freeing them does nothing.
class UriArena {
  public:
    UriArena();
    UriArena(const UriArena&) = delete;
    UriArena& operator=(const UriArena&) = delete;

    UriMemoryManager* manager() { return &manager_; }

  private:
    static void* allocate(UriMemoryManager* manager, std::size_t size);
    static void* allocateZeroed(UriMemoryManager* manager, std::size_t count, std::size_t size);
    static void* reallocate(UriMemoryManager* manager, void* block, std::size_t size);
    static void* reallocateArray(UriMemoryManager* manager, void* block, std::size_t count,
                                 std::size_t size);
    static void release(UriMemoryManager* manager, void* block);

    bool owns(const void* block) const;

    static constexpr std::size_t capacity = 512;
    alignas(std::max_align_t) unsigned char bytes_[capacity];
    std::size_t used_ = 0;
    UriMemoryManager manager_{};
};

// uriparser's view of one URL text (RFC 3986), owning the parser's
// allocations. The text must outlive the object: the parts point into it.
class ParsedUri {
  public:
    explicit ParsedUri(std::string_view text) {
        const char* errorPos = nullptr;
        ok_ = uriParseSingleUriExMmA(&uri_, text.data(), text.data() + text.size(), &errorPos,
                                     arena_.manager()) == URI_SUCCESS;
    }
    ~ParsedUri() {
        // A failed parse has already released what it allocated.
        if (ok_) {
            uriFreeUriMembersMmA(&uri_, arena_.manager());
        }
    }
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;

    bool ok() const { return ok_; }
    const UriUriA& uri() const { return uri_; }

  private:
    UriArena arena_;
    UriUriA uri_{};
    bool ok_ = false;
};

} // namespace korvanel
