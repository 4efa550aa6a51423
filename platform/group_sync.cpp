#include "platform/group_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "platform/file_error.h"

namespace postbox {

GroupSync::GroupSync(int fd, Kind kind) : fd_(fd), kind_(kind) {}

GroupSync::~GroupSync()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::uint64_t GroupSync::ticket()
{
    std::lock_guard lock(mutex_);
    return ++written_;
}

bool GroupSync::broken() const
{
    std::lock_guard lock(mutex_);
    return error_ != 0;
}

bool GroupSync::covers(std::uint64_t ticket) const
{
    std::lock_guard lock(mutex_);
    return synced_ >= ticket;
}

int GroupSync::flush() const
{
    const int rc = kind_ == Kind::Data ? ::fdatasync(fd_) : ::fsync(fd_);
    if (rc == 0)
        return 0;
    // Some file systems cannot sync a folder; that is no failure of the data.
    if (kind_ == Kind::Folder && (errno == EINVAL || errno == EROFS))
        return 0;
    return errno == 0 ? EIO : errno;
}

int GroupSync::syncThrough(std::uint64_t ticket)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // A broken flusher flushes no more, so what it synced before stays true.
        if (synced_ >= ticket)
            return 0;
        if (error_ != 0)
            return error_;
        if (flushing_) {
            // The flush in progress may have begun before this ticket's write:
            // wait for it, then look again.
            done_.wait(lock);
            continue;
        }
        flushing_ = true;
        const std::uint64_t target = written_;
        lock.unlock();
        const int error = flush();
        lock.lock();
        flushing_ = false;
        if (error != 0)
            error_ = error;
        else if (target > synced_)
            synced_ = target;
        done_.notify_all();
    }
}

std::shared_ptr<GroupSync> folderSync(const std::string& folder)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<GroupSync>> folders;
    std::lock_guard lock(mutex);
    auto& slot = folders[folder];
    if (!slot || slot->broken()) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int saved = errno;
            throw FileError(fileErrorKindFromErrno(saved), saved, "open folder " + folder);
        }
        slot = std::make_shared<GroupSync>(fd, GroupSync::Kind::Folder);
    }
    return slot;
}

}  // namespace postbox
