/*
 * Makes a folder path by walking its slashes from left to right.
 */
#include "setup/folder_levels.h"

#include <sys/stat.h>

namespace postbox::setup {

void createFolderLevels(const std::string& path, mode_t lastMode)
{
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t slash = path.find('/', pos);
        // A trailing slash adds no level: "/a/b/" ends with "/a/b/", which gets lastMode.
        const bool last = slash == std::string::npos || slash + 1 == path.size();
        pos = slash == std::string::npos ? path.size() : slash + 1;
        ::mkdir(path.substr(0, pos).c_str(), last ? lastMode : kFolderMode);
    }
}

}  // namespace postbox::setup
