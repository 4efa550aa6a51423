/*
 * Sorts errno values into the coarser FileErrorKind and carries both in FileError, so that callers
 * can branch on the kind while the exact number stays at hand. A value without a case becomes
 * Generic.
 */
#include "platform/file_error.h"

#include <cerrno>

namespace postbox {

FileErrorKind fileErrorKindFromErrno(int error)
{
    switch (error) {
    case 0: return FileErrorKind::None;
    case ENOENT: return FileErrorKind::NotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    // Opening a symbolic link with O_NOFOLLOW fails with ELOOP, so FileAccess::ReadNoLink reports
    // a link as BadPath.
    case ELOOP:
    case EISDIR:
    case EINVAL: return FileErrorKind::BadPath;
    case EMFILE:
    case ENFILE: return FileErrorKind::TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY: return FileErrorKind::AccessDenied;
    case EBADF: return FileErrorKind::InvalidHandle;
    case EBUSY: return FileErrorKind::RemoveCurrentDir;
    case ESPIPE: return FileErrorKind::BadSeek;
    case EEXIST: return FileErrorKind::AlreadyExists;
    case EIO: return FileErrorKind::HardwareError;
    // On Linux this equals EAGAIN, so both names arrive here; a refused non-blocking flock gives
    // it.
    case EWOULDBLOCK: return FileErrorKind::SharingViolation;
    case ENOLCK: return FileErrorKind::LockViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FileErrorKind::DiskFull;
    default: return FileErrorKind::Generic;
    }
}

FileError::FileError(FileErrorKind kind, int error, const std::string& what)
    : std::runtime_error(what), kind_(kind), error_(error)
{
}

}  // namespace postbox
