#include "shell/store_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace postbox {

namespace {

// The owner of the store, or of the folder it is to be made in.
bool ownerOf(const std::string& storePath, uid_t& uid, gid_t& gid)
{
    struct stat st {};
    if (::stat(storePath.c_str(), &st) != 0 && (errno != ENOENT || ::stat(folderOf(storePath).c_str(), &st) != 0))
        return false;
    uid = st.st_uid;
    gid = st.st_gid;
    return true;
}

// With known (the user has an entry in the user database), name and gid are
// its name and primary group; without, gid is the store's group.
bool becomeUser(uid_t uid, gid_t gid, bool known, const std::string& name)
{
    // Groups first, then the group, then the user: each later step gives up
    // the right to take the earlier ones.
    const bool groups = known ? ::initgroups(name.c_str(), gid) == 0 : ::setgroups(0, nullptr) == 0;
    if (!groups || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        return false;
    // Root must be gone for good.
    return ::setuid(0) != 0 && ::geteuid() == uid;
}

}  // namespace

bool actAsStoreOwner(const std::string& storePath, std::string& refusal)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (::geteuid() != 0 || !ownerOf(storePath, uid, gid) || uid == 0)
        return true;
    const passwd* user = ::getpwuid(uid);
    const bool known = user != nullptr;
    const std::string name = known ? user->pw_name : std::to_string(uid);
    if (known)
        gid = user->pw_gid;
    if (becomeUser(uid, gid, known, name))
        return true;
    refusal = "the store " + storePath + " belongs to user " + name + ", and running as that user failed (" +
              std::strerror(errno) + "); run the command as " + name + ", for example with: sudo -u " + name +
              " postbox ...";
    return false;
}

}  // namespace postbox
