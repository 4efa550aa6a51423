/*
 * Opens or creates the lock file and flocks it; the lock belongs to the open descriptor, so it
 * lasts while the returned object holds that.
 */
#include "setup/store_write_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "platform/file.h"

namespace postbox::setup {

std::optional<StoreWriteLock> StoreWriteLock::acquire(const std::string& storePath)
{
    const std::string path = storePath + ".lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    return StoreWriteLock(std::move(fd));
}

}  // namespace postbox::setup
