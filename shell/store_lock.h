#pragma once
// One gateway per store: a lock file beside the store, held exclusively for as
// long as a gateway or an administration command works on it. The kernel drops
// it when the process dies.

#include <optional>
#include <string>

namespace postbox {

class StoreLock {
public:
    // Takes the lock without waiting; none when another process holds it (busy
    // is then set) or the lock file cannot be opened.
    static std::optional<StoreLock> acquire(const std::string& storePath, bool& busy);
    ~StoreLock();
    StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    StoreLock& operator=(StoreLock&&) = delete;
    StoreLock(const StoreLock&) = delete;

private:
    explicit StoreLock(int fd) : fd_(fd) {}
    int fd_;
};

// "postbox: the gateway is running on STORE; stop it first"
std::string storeBusyMessage(const std::string& storePath);

}  // namespace postbox
