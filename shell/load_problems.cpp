/*
 * Turns the state of a loaded directory into lines for the user. Postboxes with a usable index are
 * passed over; for the others the file's permissions are examined, so that the line can tell a
 * lack of access from damage or a lock. An empty result means there is nothing to report.
 */
#include "shell/load_problems.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "store/postbox_directory.h"

namespace postbox {

namespace {

std::string userName(uid_t uid)
{
    const passwd* user = ::getpwuid(uid);
    // An id without an account entry is shown as its number.
    return user ? user->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    const group* found = ::getgrgid(gid);
    return found ? found->gr_name : std::to_string(gid);
}

// When this process may not read or write the file: what keeps it out (its
// owner and mode, and who the gateway runs as); empty otherwise.
std::string accessProblem(const std::string& path)
{
    struct stat st {};
    // The order matters: errno is read only after access() has failed, so it belongs to that call.
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK | W_OK) == 0 || (errno != EACCES && errno != EPERM))
        return {};
    // The mask drops the file type: 0100600 becomes "0600", four digits and a terminator.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "cannot be opened for lack of permission: it belongs to " + userName(st.st_uid) + ":" +
           groupName(st.st_gid) + " with mode " + mode + ", and the gateway runs as " + userName(::geteuid());
}

}  // namespace

std::vector<std::string> loadProblems(const PostboxDirectory& directory, const std::string& message)
{
    std::vector<std::string> lines;
    if (!message.empty())
        lines.push_back(message);
    for (const auto& name : directory.skippedSubkeys())
        lines.push_back("the postbox entry " + name + " could not be loaded; it is kept as it is");
    for (const auto& [key, postbox] : directory.postboxes()) {
        if (postbox->indexUsable())
            continue;
        const std::string denied = accessProblem(postbox->indexPath());
        lines.push_back("the index file " + postbox->indexPath() + " of postbox " + postbox->name() +
                        (denied.empty() ? " is damaged or locked" : " " + denied) + "; the postbox takes no new mail");
    }
    return lines;
}

}  // namespace postbox
