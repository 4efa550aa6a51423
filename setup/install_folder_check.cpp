#include "setup/install_folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "setup/setup_messages.h"

namespace postbox::setup {

namespace {

std::string folderAbove(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Whether a folder can be made inside the folder: one is made and removed again.
int probeFolder(const std::string& folder)
{
    std::string name = (folder == "/" ? std::string() : folder) + "/.wendmoor-setup-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        return errno;
    ::rmdir(buffer.data());
    return 0;
}

std::string cannotTake(const std::string& folder, const std::string& why)
{
    return std::string(messages::kFolderCannotTake) + folder + " (" + why + "). " + messages::kChooseAnotherFolder;
}

}  // namespace

std::string installFolderProblem(const std::string& folder)
{
    // The nearest level that exists: the folder itself, or one above it.
    std::string existing = folder;
    struct stat status {};
    while (::lstat(existing.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)  // missing, or below a file
            return cannotTake(folder, std::strerror(errno));
        if (existing == "/")
            break;
        existing = folderAbove(existing);
    }
    // A link to a folder counts as the folder.
    if (::stat(existing.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return cannotTake(folder, existing + " is not a folder");
    if (const int error = probeFolder(existing); error != 0)
        return cannotTake(folder, (existing == folder ? "" : existing + ": ") + std::strerror(error));
    return {};
}

}  // namespace postbox::setup
