#pragma once

#include <filesystem>
#include <set>
#include <sys/types.h>
#include <vector>

namespace korvanel::FileOpeners {

// The ids of the other processes that hold `path` open through a file
// descriptor or a memory mapping. Either counts when it leads to the device
// and inode of `path`, whatever name the holder opened it by; inotify watches
// hold neither and never count. Our own process is left out. Processes that
// cannot be inspected (another user's, or gone while being read) are skipped.
// A file that cannot be stat'ed, or a process table that cannot be read,
// yields the empty set. Never throws except for memory exhaustion.
std::set<pid_t> foreignPids(const std::filesystem::path& path);

// The same scan over the process table mounted at `procRoot`, leaving out the
// process `self`.
std::set<pid_t> foreignPids(const std::filesystem::path& path,
                            const std::filesystem::path& procRoot, pid_t self);

// The holders of several files from one pass over the process table: one set
// per file, in the order of `paths`. A pass costs about as much as the scan
// for a single file, so callers that watch many files share it.
std::vector<std::set<pid_t>> foreignPids(const std::vector<std::filesystem::path>& paths);
std::vector<std::set<pid_t>> foreignPids(const std::vector<std::filesystem::path>& paths,
                                         const std::filesystem::path& procRoot, pid_t self);

} // namespace korvanel::FileOpeners
