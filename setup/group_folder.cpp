#include "setup/group_folder.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "setup/folder_levels.h"

namespace postbox::setup {

namespace {

bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folders made to hold the test folder, removed again (deepest first) when it ends.
class ScratchFolders {
public:
    ScratchFolders() = default;
    ScratchFolders(const ScratchFolders&) = delete;
    ScratchFolders& operator=(const ScratchFolders&) = delete;
    ~ScratchFolders()
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            ::rmdir(it->c_str());
    }

    // Makes every missing level of path.
    void make(const std::string& path)
    {
        std::size_t pos = 0;
        while (pos < path.size()) {
            const std::size_t slash = path.find('/', pos);
            pos = slash == std::string::npos ? path.size() : slash + 1;
            const std::string level = path.substr(0, pos);
            if (::mkdir(level.c_str(), kFolderMode) == 0)
                made_.push_back(level);
        }
    }

private:
    std::vector<std::string> made_;
};

// Creates the folder and removes it again. A folder that was there before is
// removed too when it is empty; the installation makes it again.
bool canCreateFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), kFolderMode) != 0 && (errno != EEXIST || !isFolder(path)))
        return false;
    ::rmdir(path.c_str());
    return true;
}

// Whether a group name stays inside the folder it is made in: none of its
// levels is "." or "..".
bool staysInside(const std::string& groupName)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = groupName.find('/', start);
        const std::string level = groupName.substr(start, slash == std::string::npos ? slash : slash - start);
        if (level == "." || level == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

}  // namespace

GroupFolder resolveGroupFolder(const std::string& programsFolder, const std::vector<std::string>& selection,
                               const std::string& groupName)
{
    if (programsFolder.empty())
        return {std::string(), true};
    std::string folder = programsFolder + "/";
    for (const auto& name : selection)
        folder += name + "/";
    if (groupName.empty()) {
        folder.pop_back();
        return {folder, true};
    }
    folder += groupName;
    if (!staysInside(groupName))
        return {folder, false};
    ScratchFolders scratch;
    if (!isFolder(programsFolder))
        scratch.make(programsFolder);
    return {folder, canCreateFolder(folder)};
}

}  // namespace postbox::setup
