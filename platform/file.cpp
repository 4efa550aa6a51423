/*
 * Wraps POSIX descriptors in an owning File and adds path helpers for folders, free space and
 * whole-file replacement. File::open turns access and share into open flags and a flock operation
 * and reports failure as a kind; read, write, length, sync and unlock throw through raise, also on
 * a closed File. replaceFile works on a raw descriptor and uses folderOf and syncFolder to make
 * its rename last, turning their exception into a false result.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace postbox {

namespace {

int openFlags(FileAccess access)
{
    switch (access) {
    case FileAccess::Read: return O_RDONLY;
    case FileAccess::Write: return O_WRONLY | O_CREAT | O_TRUNC;
    case FileAccess::CreateNew: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    // O_NONBLOCK lets the open return at once on a pipe that has no writer; O_NOFOLLOW looks only
    // at the last part of the path.
    case FileAccess::ReadNoLink: return O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
    }
    return O_RDONLY;
}

int lockOperation(FileShare share)
{
    // LOCK_NB makes a conflicting lock fail at once instead of waiting. The result 0 tells
    // File::open to skip flock. These locks are advisory: they bind only openers that also use
    // flock.
    switch (share) {
    case FileShare::None: return LOCK_EX | LOCK_NB;
    case FileShare::Read: return LOCK_SH | LOCK_NB;
    case FileShare::ReadWrite: return 0;
    }
    return 0;
}

}  // namespace

File::~File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept
{
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

std::optional<File> File::open(const std::string& path, FileAccess access, FileShare share,
                               FileErrorKind& error)
{
    int fd = ::open(path.c_str(), openFlags(access) | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        error = fileErrorKindFromErrno(errno);
        return std::nullopt;
    }
    if (int op = lockOperation(share); op != 0 && ::flock(fd, op) != 0) {
        // Saved first, because close may overwrite errno.
        int saved = errno;
        ::close(fd);
        error = saved == EWOULDBLOCK ? FileErrorKind::SharingViolation : fileErrorKindFromErrno(saved);
        return std::nullopt;
    }
    error = FileErrorKind::None;
    return File(fd, path);
}

void File::raise(int error, const char* operation) const
{
    throw FileError(fileErrorKindFromErrno(error), error,
                    std::string(operation) + " " + path_ + ": " + std::strerror(error));
}

std::size_t File::read(void* data, std::size_t size)
{
    if (fd_ < 0)
        raise(EBADF, "read");
    for (;;) {
        ssize_t n = ::read(fd_, data, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            raise(errno, "read");
    }
}

void File::write(const void* data, std::size_t size)
{
    if (fd_ < 0)
        raise(EBADF, "write");
    const char* p = static_cast<const char*>(data);
    // A write may take only part of the data: if 4000 of 10000 bytes are taken, the next round
    // starts 4000 further on with 6000 left.
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            raise(errno, "write");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint64_t File::length() const
{
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        raise(fd_ < 0 ? EBADF : errno, "stat");
    return static_cast<std::uint64_t>(st.st_size);
}

void File::sync()
{
    if (fd_ < 0)
        raise(EBADF, "sync");
    if (::fsync(fd_) != 0)
        raise(errno, "sync");
}

void File::unlock()
{
    if (fd_ < 0)
        raise(EBADF, "unlock");
    if (::flock(fd_, LOCK_UN) != 0)
        raise(errno, "unlock");
}

void File::close()
{
    if (fd_ < 0)
        return;
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the same number again when
    // raise throws. EINTR is not retried, since Linux has released the descriptor by then and the
    // number may already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
        raise(errno, "close");
}

FileErrorKind removeFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? FileErrorKind::None : fileErrorKindFromErrno(errno);
}

bool replaceFile(const std::string& path, const std::string& text, unsigned mode, std::string& error)
{
    // The temporary lies in the same folder, as rename cannot cross file systems. A leftover from
    // an interrupted run is unlinked first, or O_EXCL would refuse the open.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    // The error code comes in by value, so the unlink here cannot change what is reported.
    auto fail = [&](const std::string& what, int code) {
        error = what + ": " + std::strerror(code);
        ::unlink(temporary.c_str());
        return false;
    };
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing is reported as a full disk, which also keeps the loop
            // from spinning.
            const int code = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return fail(temporary, code);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(temporary, code);
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(path, errno);
    try {
        // The new file is already in place here, so a false result from this step means only that
        // the rename may not survive a crash.
        syncFolder(folderOf(path));
    } catch (const FileError& e) {
        error = e.what();
        return false;
    }
    return true;
}

void syncFolder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(fileErrorKindFromErrno(errno), errno, "open folder " + folder);
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; that is no failure of the data.
    if (rc != 0 && saved != EINVAL && saved != EROFS)
        throw FileError(fileErrorKindFromErrno(saved), saved, "sync folder " + folder);
}

std::string folderOf(const std::string& path)
{
    // "/a/b" gives "/a", "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b".
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

bool makeFolders(const std::string& folder)
{
    if (folder.empty())
        return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = folderOf(folder);
    // Works upwards until a folder exists. The result is not needed: if a parent is still missing,
    // the mkdir below fails by itself.
    if (parent != folder && parent != "." && parent != "/")
        makeFolders(parent);
    // EEXIST covers a folder made by someone else since the stat, and a trailing slash: for "a/b/"
    // the parent step has already made "a/b".
    return ::mkdir(folder.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST;
}

bool canCreateIn(const std::string& folder)
{
    struct stat st {};
    // New entries need both write and search permission. AT_EACCESS checks with the effective user
    // and group, which are the ones that count when a file is created.
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::optional<std::uint64_t> availableSpace(const std::string& folder)
{
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return std::nullopt;
    // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes. The cast comes first to multiply in 64 bits.
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool writableByOthers(const std::string& folder)
{
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace postbox
