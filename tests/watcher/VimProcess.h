#pragma once

#include "OwnedChild.h"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

namespace korvanel::test {

// The first block of a vi-family swap file as the editor writes it: magic,
// version text, page size, modification time, inode, then the owner's pid in
// four bytes, least significant first (checked against a real run of vim).
inline std::string vimSwapBlock(std::uint32_t pid, std::string_view magic = "b0") {
    std::string block(1024, '\0');
    block.replace(0, magic.size(), magic);
    block.replace(2, 7, "VIM 9.0");
    for (int i = 0; i < 4; ++i) {
        block[24 + i] = static_cast<char>((pid >> (8 * i)) & 0xff);
    }
    return block;
}

// A real vi-family editor in silent ex mode, reading its commands from a pipe:
// it loads the document, creating its swap file beside it as it does for an
// interactive session, and waits for more commands. The destructor kills it.
class VimProcess {
  public:
    static constexpr const char* program = "/usr/bin/vim.tiny";

    static bool installed() { return ::access(program, X_OK) == 0; }

    explicit VimProcess(const std::filesystem::path& file) {
        int commands[2];
        if (::pipe2(commands, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        const std::string path = file.string();
        child_ = OwnedChild::fork([&] {
            const int null = ::open("/dev/null", O_WRONLY);
            if (::dup2(commands[0], 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
                ::_exit(126);
            }
            ::execl(program, program, "-u", "NONE", "-i", "NONE", "-es", path.c_str(), nullptr);
        });
        ::close(commands[0]);
        commands_ = commands[1];
    }
    ~VimProcess() {
        ::close(commands_);
        kill();
    }
    VimProcess(const VimProcess&) = delete;
    VimProcess& operator=(const VimProcess&) = delete;

    // Sends one ex command ("w" saves) and returns at once.
    bool command(const std::string& text) {
        const std::string line = text + "\n";
        return ::write(commands_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // Quits as the user would, and waits until it has exited.
    bool quit() { return command("q!") && child_.reap(); }

    // Ends it the way a crash would: its swap file stays.
    void kill() { child_.kill(); }

  private:
    OwnedChild child_;
    int commands_ = -1;
};

} // namespace korvanel::test
