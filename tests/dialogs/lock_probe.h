#pragma once
// Another thread that takes the directory lock, as a server's store step does:
// a test sees it blocked while a dialog holds the lock and through once the
// lock is free. Declare it before the dialog, so the dialog (and its lock) goes first.

#include <QTest>

#include <atomic>
#include <thread>

#include "core/server_context.h"
#include "support/thread_state.h"

namespace postbox::testing {

class LockProbe {
public:
    explicit LockProbe(ServerContext& context) : context_(context) {}
    ~LockProbe()
    {
        if (thread_.joinable())
            thread_.join();
    }
    LockProbe(const LockProbe&) = delete;
    LockProbe& operator=(const LockProbe&) = delete;

    void start()
    {
        thread_ = std::thread([this] {
            tid_ = currentThreadId();
            DirectoryGuard guard(context_);
            taken_ = true;
        });
    }
    // Waits until the thread is blocked waiting for the lock.
    bool waitsForTheLock()
    {
        return QTest::qWaitFor([this] { return tid_ != 0 && countWaitingOnFutex({tid_.load()}) == 1; }, 20000) &&
               !taken_;
    }
    // Waits until the thread has had the lock.
    bool tookTheLock()
    {
        return QTest::qWaitFor([this] { return taken_.load(); }, 20000);
    }

private:
    ServerContext& context_;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> taken_{false};
};

}  // namespace postbox::testing
