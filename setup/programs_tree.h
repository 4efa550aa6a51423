#pragma once
// The folders below the Programs folder, read once at every depth.

#include <string>
#include <vector>

namespace postbox::setup {

struct FolderNode {
    std::string name;
    std::vector<FolderNode> children;
};

// The sub-folders of folder, each with its own sub-folders: hidden ones (a
// name starting with ".") left out, siblings sorted by name without regard to
// ASCII case. A folder that cannot be read has no children; a link back to a
// folder above is not followed.
std::vector<FolderNode> readFolderTree(const std::string& folder);

}  // namespace postbox::setup
