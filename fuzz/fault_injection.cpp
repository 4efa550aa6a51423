/*
 * Stands between the gateway's code and the system calls and makes chosen ones fail. armFaults
 * turns a plan into two countdowns, one for sends on a single descriptor and one for file
 * operations across the whole process. Each wrapper asks its countdown; on a failure it sets errno
 * and returns -1 without making the call, otherwise it passes its arguments on. The countdowns are
 * global, so one plan is in force at a time.
 */
#include "fuzz/fault_injection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

extern "C" {
ssize_t __real_send(int fd, const void* data, size_t size, int flags);
ssize_t __real_sendfile(int out, int in, off_t* offset, size_t count);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
ssize_t __real_pwrite(int fd, const void* data, size_t size, off_t offset);
ssize_t __real_pwrite64(int fd, const void* data, size_t size, off_t offset);
int __real_rename(const char* from, const char* to);
int __real_open(const char* path, int flags, ...);
int __real_unlink(const char* path);
}

namespace {

std::atomic<int> serverFd{-1};
// Calls still to pass before the failing one; negative: never fail.
std::atomic<long> sendsToPass{-1};
std::atomic<long> fileOpsToPass{-1};
std::atomic<bool> fileFailed{false};

// Whether this send fails: from the chosen one on, all of them do.
bool sendFails(int fd)
{
    // The client end may send through the same wrapper, so sends on other descriptors pass without
    // being counted.
    if (fd != serverFd.load() || sendsToPass.load() < 0)
        return false;
    // The count stays at zero, so later sends fail too: with failSendAt 3 it starts at 2, two
    // sends pass, and the third and those after it fail.
    if (sendsToPass.load() == 0)
        return true;
    --sendsToPass;
    return false;
}

// Whether this file operation fails: only the chosen one does.
bool fileOpFails()
{
    long left = fileOpsToPass.load();
    if (left < 0)
        return false;
    // Goes one step past zero to -1, which reads as disarmed: with failFileAt 2 it runs 1, 0, -1,
    // so only the second operation fails.
    fileOpsToPass = left - 1;
    if (left > 0)
        return false;
    fileFailed = true;
    return true;
}

bool isRegularFile(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace postbox::fuzz {

void armFaults(int fd, FaultPlan plan)
{
    fileFailed = false;
    sendsToPass = plan.failSendAt == 0 ? -1 : plan.failSendAt - 1;
    fileOpsToPass = plan.failFileAt == 0 ? -1 : plan.failFileAt - 1;
    // Stored last: after a disarm, no send matches the descriptor until the new counts are in
    // place.
    serverFd = fd;
}

void disarmFaults()
{
    // fileFailed is left as it was, so fileFaultInjected still answers for the run just ended.
    serverFd = -1;
    sendsToPass = -1;
    fileOpsToPass = -1;
}

bool fileFaultInjected()
{
    return fileFailed.load();
}

}  // namespace postbox::fuzz

extern "C" {

ssize_t __wrap_send(int fd, const void* data, size_t size, int flags)
{
    if (sendFails(fd)) {
        errno = EPIPE;
        return -1;
    }
    return __real_send(fd, data, size, flags);
}

ssize_t __wrap_sendfile(int out, int in, off_t* offset, size_t count)
{
    if (sendFails(out)) {
        errno = EPIPE;
        return -1;
    }
    return __real_sendfile(out, in, offset, count);
}

ssize_t __wrap_write(int fd, const void* data, size_t size)
{
    // The order matters: fileOpFails counts the call, so it is asked only once the descriptor is
    // known to be a regular file; socket and pipe writes leave the count alone.
    if (isRegularFile(fd) && fileOpFails()) {
        errno = ENOSPC;
        return -1;
    }
    return __real_write(fd, data, size);
}

int __wrap_fsync(int fd)
{
    if (fileOpFails()) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

int __wrap_fdatasync(int fd)
{
    if (fileOpFails()) {
        errno = EIO;
        return -1;
    }
    return __real_fdatasync(fd);
}

ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t offset)
{
    if (isRegularFile(fd) && fileOpFails()) {
        errno = ENOSPC;
        return -1;
    }
    return __real_pwrite(fd, data, size, offset);
}

ssize_t __wrap_pwrite64(int fd, const void* data, size_t size, off_t offset)
{
    if (isRegularFile(fd) && fileOpFails()) {
        errno = ENOSPC;
        return -1;
    }
    return __real_pwrite64(fd, data, size, offset);
}

int __wrap_rename(const char* from, const char* to)
{
    if (fileOpFails()) {
        errno = ENOSPC;
        return -1;
    }
    return __real_rename(from, to);
}

int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (fileOpFails()) {
        // An open that may create a file runs out of space; one without O_CREAT is refused access
        // instead.
        errno = (flags & O_CREAT) ? ENOSPC : EACCES;
        return -1;
    }
    return __real_open(path, flags, mode);
}

int __wrap_unlink(const char* path)
{
    if (fileOpFails()) {
        errno = EBUSY;
        return -1;
    }
    return __real_unlink(path);
}

}  // extern "C"
