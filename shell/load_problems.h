#pragma once
// What went wrong while the store was loaded, one line each, for the user.

#include <string>
#include <vector>

namespace postbox {

class PostboxDirectory;

// The store's own message first (when there is one), then each postbox entry
// that could not be loaded and each postbox whose index file cannot be used.
std::vector<std::string> loadProblems(const PostboxDirectory& directory, const std::string& message);

}  // namespace postbox
