#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Every operating-system call on files that the core makes lives behind these
// wrappers. Each retries what EINTR interrupts and throws
// std::filesystem::filesystem_error with the call's error number, unless it
// says otherwise.
namespace korvanel::Posix {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error);

// A file descriptor that closes itself when it goes away.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;

    int get() const { return fd_; }
    // Closes now and throws what the close reports: a write is complete only
    // once its close succeeded.
    void closeChecked(const std::filesystem::path& path);

  private:
    int fd_;
};

// Reading.
Descriptor openForReading(const std::filesystem::path& path, bool sequential = false);
// Up to `size` bytes from one read; zero at the end of the file.
std::size_t readSome(const Descriptor& file, void* buffer, std::size_t size,
                     const std::filesystem::path& path);
std::string readWhole(const std::filesystem::path& path);
// The whole file when it is a regular file, nothing when it cannot be read
// for any reason. Never throws, and a pipe without writer does not stall it.
std::optional<std::string> readRegularFile(const std::filesystem::path& path);
// Whether this process may read the file. Never throws.
bool mayRead(const std::filesystem::path& path);

// Directories. An entry that already exists is no error for `makeDirectory`;
// `requireDirectory` throws unless `dir` is one (links followed).
void makeDirectory(const std::filesystem::path& dir, mode_t mode);
void requireDirectory(const std::filesystem::path& dir);
void setMode(const std::filesystem::path& path, mode_t mode);

// Writing. `pattern` ends in "XXXXXX", which becomes the new file's name.
Descriptor createUnique(std::string& pattern);
void writeAll(const Descriptor& file, std::string_view bytes, const std::filesystem::path& path);
void setMode(const Descriptor& file, mode_t mode, const std::filesystem::path& path);
// Flushes the file's bytes and what reading them back needs (its size), but
// not its times: fdatasync, one journal write less where the times changed.
void flush(const Descriptor& file, const std::filesystem::path& path);
// Flushes a directory's entries; file systems that cannot are no error.
void flushDirectory(const std::filesystem::path& dir);
void rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Appends the text in one write at the end of a private (0600) file, which is
// created when missing and never followed when it is a link. Never throws: a
// log line that cannot be written is dropped.
void appendPrivateQuietly(const std::filesystem::path& path, std::string_view text);
// Removes a file; nothing there, or any other failure, is no error.
void unlinkQuietly(const std::filesystem::path& path);

} // namespace korvanel::Posix
