#include "core/mailbox_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace postbox {

namespace {

// The store path the holder wrote, without its line end; empty when unknown.
std::string holderOf(int fd)
{
    char buffer[4096];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
        return {};
    std::string holder(buffer, static_cast<std::size_t>(got));
    const auto end = holder.find('\n');
    return end == std::string::npos ? holder : holder.substr(0, end);
}

// Written through a descriptor of its own, closed at once: the lock's own
// descriptor is read-only, so that the folder's file system can still be made
// read-only while the gateway runs. Only a help for the message of a second
// gateway: a failure here changes nothing.
void writeHolder(const std::string& path, const std::string& storePath)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    const std::string text = storePath + "\n";
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()))
        ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::optional<MailboxLock> MailboxLock::acquire(const std::string& folder, const std::string& storePath,
                                                Result& result, std::string& reason)
{
    const std::string path = joinPath(folder, kMailboxLockName);
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EROFS || errno == EACCES))
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);  // a read-only folder: a lock file that is there still works
    if (fd < 0) {
        result = Result::Unavailable;
        reason = "the mailbox folder " + folder + " cannot be locked (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const std::string holder = error == EWOULDBLOCK ? holderOf(fd) : std::string();
        ::close(fd);
        if (error != EWOULDBLOCK) {
            result = Result::Unavailable;
            reason = "the mailbox folder " + folder + " cannot be locked (" + std::strerror(error) + ")";
            return std::nullopt;
        }
        result = Result::Busy;
        reason = "the mailbox folder " + folder + " is in use by the gateway of the store " +
                 (holder.empty() ? std::string("that holds ") + path : holder) +
                 "; stop that gateway, or give this store a mailbox folder of its own";
        return std::nullopt;
    }
    writeHolder(path, storePath);
    result = Result::Locked;
    return MailboxLock(fd);
}

MailboxLock::~MailboxLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace postbox
