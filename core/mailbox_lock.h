#pragma once
// One gateway per mailbox folder: the lock file "gateway.lock" in the folder
// is locked exclusively (flock) for as long as the gateway runs, and names the
// store of the gateway that holds it. Two stores made in one folder would
// otherwise share its mail files and indexes. The kernel drops the lock when
// the process ends, however it ends.

#include <optional>
#include <string>
#include <utility>

namespace postbox {

inline constexpr const char* kMailboxLockName = "gateway.lock";

class MailboxLock {
public:
    enum class Result { Locked, Busy, Unavailable };

    // Takes the lock without waiting. Busy: another gateway holds it, and
    // reason is the refusal naming the folder and that gateway's store.
    // Unavailable: the lock file cannot be made or opened (reason says why);
    // nothing then shows another gateway.
    static std::optional<MailboxLock> acquire(const std::string& folder, const std::string& storePath, Result& result,
                                              std::string& reason);
    ~MailboxLock();
    MailboxLock(MailboxLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    MailboxLock& operator=(MailboxLock&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    MailboxLock(const MailboxLock&) = delete;

private:
    explicit MailboxLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace postbox
