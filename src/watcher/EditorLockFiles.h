#pragma once

#include <filesystem>
#include <sys/types.h>

namespace korvanel::EditorLockFiles {

// Whether an editor has left a file beside `file` that lives for exactly as
// long as it has the document open, although the editor itself holds no
// descriptor on the document:
// - the office suite's lock file ".~lock.NAME#";
// - a vi-family swap file ".NAME.swp", or ".swo" down to ".swa" for further
//   instances, whose owner (the process id recorded in the swap file's first
//   block) is still alive; a swap file left by an editor that crashed does not
//   count.
// Files that come and go while the document stays open (a lock taken only
// while the buffer has unsaved changes, a swap file kept only while the
// document is modified) are deliberately not recognised: counting them would
// report the editor's closing while it still shows the document. Anything
// that cannot be read counts as no lock. Never throws except for memory
// exhaustion.
bool held(const std::filesystem::path& file);

// The same check with the process table mounted at `procRoot`, leaving out
// the process `self` as an owner.
bool held(const std::filesystem::path& file, const std::filesystem::path& procRoot, pid_t self);

} // namespace korvanel::EditorLockFiles
