#pragma once
// Durability shared between writers. A GroupSync owns one open file or folder:
// each writer takes a ticket after its write, and syncThrough(ticket) returns
// once a flush that began after that write has completed. Writers that wait at
// the same time share one flush (group commit). A failed flush breaks the
// object for good: the kernel may have dropped the pages it could not write, so
// no later flush can vouch for them.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace postbox {

class GroupSync {
public:
    enum class Kind { Data, Folder };
    // Takes ownership of fd. Data flushes with fdatasync, Folder with fsync.
    GroupSync(int fd, Kind kind);
    ~GroupSync();
    GroupSync(const GroupSync&) = delete;
    GroupSync& operator=(const GroupSync&) = delete;

    int fd() const { return fd_; }
    // Call after a write (or a create or rename in the folder) has returned.
    std::uint64_t ticket();
    // 0 once the write of ticket is durable, else the errno of the failed flush.
    int syncThrough(std::uint64_t ticket);
    bool broken() const;
    // Whether the write of ticket is durable already (no flush to wait for).
    bool covers(std::uint64_t ticket) const;

private:
    int flush() const;

    const int fd_;
    const Kind kind_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::uint64_t written_ = 0;
    std::uint64_t synced_ = 0;
    bool flushing_ = false;
    int error_ = 0;
};

// The shared flusher of a folder's entries; a broken one is replaced by a new
// one. Raises FileError when the folder cannot be opened.
std::shared_ptr<GroupSync> folderSync(const std::string& folder);

}  // namespace postbox
