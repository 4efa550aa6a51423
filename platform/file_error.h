#pragma once
// Kinds of file failure, as the gateway tells them apart, and the one exception
// type that read, write and sync failures raise.

#include <stdexcept>
#include <string>

namespace postbox {

enum class FileErrorKind {
    None,
    NotFound,             // the file does not exist
    BadPath,              // all or part of the path is invalid
    TooManyOpenFiles,
    AccessDenied,
    InvalidHandle,
    RemoveCurrentDir,
    NoMoreEntries,
    BadSeek,
    HardwareError,
    SharingViolation,     // another opener holds a conflicting lock
    LockViolation,
    DiskFull,
    EndOfFile,
    AlreadyExists,        // a file that must be new exists
    Generic,
};

// Maps an errno value to the kind of failure it stands for.
FileErrorKind fileErrorKindFromErrno(int error);

class FileError : public std::runtime_error {
public:
    FileError(FileErrorKind kind, int error, const std::string& what);
    FileErrorKind kind() const { return kind_; }
    int error() const { return error_; }

private:
    FileErrorKind kind_;
    int error_;
};

}  // namespace postbox
