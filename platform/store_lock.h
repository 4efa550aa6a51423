#pragma once
// One writer per store: the store file itself is locked exclusively for as
// long as a gateway, an administration command or setup works on it, so that
// every name of the file (a symbolic or a hard link, another spelling) meets
// the same lock. The kernel drops it when the process dies.

#include <optional>
#include <string>

namespace postbox {

class StoreLock {
public:
    enum class Failure { None, Busy, Missing, CannotOpen };

    // Takes the lock without waiting. With create, a missing store file is
    // created (empty, private to its owner); without, it is Missing.
    static std::optional<StoreLock> acquire(const std::string& storePath, bool create, Failure& failure);
    ~StoreLock();
    StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    StoreLock& operator=(StoreLock&&) = delete;
    StoreLock(const StoreLock&) = delete;

private:
    explicit StoreLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace postbox
