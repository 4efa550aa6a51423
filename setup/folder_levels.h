#pragma once
// Creating a folder path one level at a time, each failure ignored (a level
// that exists already is the usual case).

#include <string>
#include <sys/types.h>

namespace postbox::setup {

// Mode of the folders setup makes for others to read: the levels above the
// install folder and the program group.
inline constexpr mode_t kFolderMode = 0755;

// Calls mkdir on every prefix of the path that ends at a "/", then on the
// whole path: for "/a/b/c" on "/", "/a/", "/a/b/" and "/a/b/c". The last level
// gets lastMode, the levels above it 0755 (both less the umask).
void createFolderLevels(const std::string& path, mode_t lastMode);

}  // namespace postbox::setup
