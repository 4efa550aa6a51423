#pragma once
// How start-up learns that the servers listen: each listener reports once,
// after it has bound its ports or failed to, and the program waits for all
// of them before it tells a service manager it is ready.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace postbox {

class ListenerReadiness {
public:
    // One listener's report: whether its port listens.
    void report(bool listening)
    {
        {
            std::lock_guard lock(mutex_);
            ++reported_;
            allListening_ = allListening_ && listening;
        }
        changed_.notify_all();
    }
    // Waits until count listeners have reported; true when every one listens.
    bool wait(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reported_ >= count; });
        return allListening_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t reported_ = 0;
    bool allListening_ = true;
};

}  // namespace postbox
