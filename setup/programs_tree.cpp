/*
 * Reads a folder hierarchy from disk into nested nodes, depth first, sorting each level once it is
 * complete. The list of device and inode pairs shared by the recursion describes the path from the
 * start folder to the current one, and it is what ends the descent when links form a loop.
 */
#include "setup/programs_tree.h"

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace postbox::setup {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string folded(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool nameBefore(const FolderNode& a, const FolderNode& b)
{
    const std::string fa = folded(a.name), fb = folded(b.name);
    // Names equal but for case are ordered by their bytes, so "Mail" comes before "mail" and the
    // order never depends on readdir.
    return fa != fb ? fa < fb : a.name < b.name;
}

std::vector<FolderNode> readBelow(const std::string& folder, std::vector<FolderId>& above)
{
    std::vector<FolderNode> nodes;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return nodes;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.')
            continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        // stat follows links, so a link to a folder is listed like a folder, while a dangling one
        // is skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        FolderNode node{name, {}};
        const FolderId id{st.st_dev, st.st_ino};
        // A folder already on the path is listed without children. Its pair is removed after the
        // descent, so two sibling links to one folder are both expanded.
        if (std::find(above.begin(), above.end(), id) == above.end()) {
            above.push_back(id);
            node.children = readBelow(path, above);
            above.pop_back();
        }
        nodes.push_back(std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(), nameBefore);
    return nodes;
}

}  // namespace

std::vector<FolderNode> readFolderTree(const std::string& folder)
{
    std::vector<FolderId> above;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        above.push_back({st.st_dev, st.st_ino});
    return readBelow(folder, above);
}

}  // namespace postbox::setup
