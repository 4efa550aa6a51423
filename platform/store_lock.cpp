#include "platform/store_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file.h"

namespace postbox {

std::optional<StoreLock> StoreLock::acquire(const std::string& storePath, bool create, Failure& failure)
{
    failure = Failure::None;
    // flock locks the file (its inode), whatever name it was opened by; SQLite's
    // own locks are of another kind and do not meet it.
    int fd = ::open(storePath.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), kPrivateFileMode);
    if (fd < 0) {
        failure = errno == ENOENT ? Failure::Missing : Failure::CannotOpen;
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failure = errno == EWOULDBLOCK ? Failure::Busy : Failure::CannotOpen;
        ::close(fd);
        return std::nullopt;
    }
    return StoreLock(fd);
}

StoreLock::~StoreLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace postbox
