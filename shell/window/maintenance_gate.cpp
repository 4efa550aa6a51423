#include "shell/window/maintenance_gate.h"

namespace postbox {

void MaintenanceGate::dialogOpening()
{
    std::lock_guard lock(mutex_);
    open_ = true;
}

void MaintenanceGate::dialogClosed()
{
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    closed_.notify_all();
}

bool MaintenanceGate::runWhenClosed(std::chrono::milliseconds patience, const std::function<void()>& work,
                                    const std::function<void()>& waiting)
{
    if (waiting) {
        // Told outside the lock: the dialog may close meanwhile, never held up by it.
        bool open = false;
        {
            std::lock_guard lock(mutex_);
            open = open_;
        }
        if (open)
            waiting();
    }
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool closed = closed_.wait_for(lock, patience, [this] { return !open_; });
    --waiting_;
    if (!closed)
        return false;
    // Carried out with the gate held, so that the dialog waits for its end.
    work();
    return true;
}

}  // namespace postbox
