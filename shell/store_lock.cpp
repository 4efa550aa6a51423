/*
 * Guards a store with a flock on a file beside it; the lock lives exactly as long as the
 * descriptor a StoreLock owns.
 */
#include "shell/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file.h"

namespace postbox {

std::optional<StoreLock> StoreLock::acquire(const std::string& storePath, bool& busy)
{
    busy = false;
    const std::string path = storePath + ".lock";
    // Close-on-exec matters: a program started from here would otherwise inherit the descriptor
    // and keep the lock held.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = true;
        ::close(fd);
        return std::nullopt;
    }
    return StoreLock(fd);
}

StoreLock::~StoreLock()
{
    // A moved-from lock holds -1 and releases nothing.
    if (fd_ >= 0)
        ::close(fd_);
}

std::string storeBusyMessage(const std::string& storePath)
{
    return "postbox: the gateway is running on " + storePath + "; stop it first";
}

}  // namespace postbox
