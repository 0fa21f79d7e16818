#include "AtomicFile.h"

#include "Posix.h"

#include <string>

namespace fs = std::filesystem;

namespace korvanel::AtomicFile {

namespace {

// The file being written, removed unless the write got as far as the rename.
class Temporary {
  public:
    explicit Temporary(const fs::path& target) : file_(open(target)) {}
    ~Temporary() {
        if (!committed_) {
            Posix::unlinkQuietly(path_);
        }
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    Posix::Descriptor& file() { return file_; }
    const fs::path& path() const { return path_; }
    void commit() { committed_ = true; }

  private:
    Posix::Descriptor open(const fs::path& target) {
        std::string pattern =
            (target.parent_path() / (temporaryPrefix(target) + "XXXXXX")).string();
        Posix::Descriptor file = Posix::createUnique(pattern);
        path_ = pattern;
        return file;
    }

    fs::path path_;
    Posix::Descriptor file_;
    bool committed_ = false;
};

} // namespace

std::string temporaryPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".tmp-";
}

void write(const fs::path& target, std::string_view bytes, mode_t mode, Durability durability) {
    Temporary temp(target);
    Posix::writeAll(temp.file(), bytes, temp.path());
    Posix::setMode(temp.file(), mode, temp.path());
    if (durability != Durability::unflushed) {
        Posix::flush(temp.file(), temp.path());
    }
    temp.file().closeChecked(temp.path());
    Posix::rename(temp.path(), target);
    temp.commit();
    if (durability == Durability::flushed) {
        Posix::flushDirectory(target.parent_path());
    }
}

void replace(const fs::path& source, const fs::path& target, Durability durability) {
    Posix::rename(source, target);
    if (durability == Durability::flushed) {
        Posix::flushDirectory(target.parent_path());
    }
}

} // namespace korvanel::AtomicFile
