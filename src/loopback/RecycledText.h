#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace korvanel {

// A text buffer whose storage is reused: a buffer that is dropped leaves its
// storage with the dropping thread, and the next buffer made on that thread
// takes it. Answers are built, written and dropped on one thread after the
// other, so in the steady state building an answer allocates nothing.
class RecycledText {
  public:
    RecycledText() { take(); }
    ~RecycledText() { give(); }
    RecycledText(const RecycledText& other) : RecycledText() { text_ = other.text_; }
    RecycledText(RecycledText&& other) noexcept : text_(std::move(other.text_)) {}
    RecycledText& operator=(const RecycledText& other) {
        text_ = other.text_;
        return *this;
    }
    RecycledText& operator=(RecycledText&& other) noexcept {
        text_.swap(other.text_);
        return *this;
    }

    std::string& operator*() { return text_; }
    const std::string& operator*() const { return text_; }
    std::string* operator->() { return &text_; }
    const std::string* operator->() const { return &text_; }

  private:
    // Large buffers go back to the heap rather than sit idle in the stock.
    static constexpr std::size_t largestKept = 16 * 1024;

    struct Stock {
        std::array<std::string, 8> buffers;
        std::size_t count = 0;
    };
    static Stock& stock() {
        thread_local Stock stock;
        return stock;
    }

    void take() {
        Stock& s = stock();
        if (s.count > 0) {
            text_.swap(s.buffers[--s.count]);
        }
    }
    void give() noexcept {
        // Only storage of its own is worth keeping; a short text lives inside
        // the string object.
        if (text_.capacity() <= std::string().capacity() || text_.capacity() > largestKept) {
            return;
        }
        Stock& s = stock();
        if (s.count < s.buffers.size()) {
            text_.clear();
            s.buffers[s.count++].swap(text_);
        }
    }

    std::string text_;
};

} // namespace korvanel
