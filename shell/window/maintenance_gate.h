#pragma once
// Keeps the control socket's requests and "Maintain Postboxes" apart: the
// dialog holds the directory lock while it is open, so a request waits for it
// to close, a while at most; and the dialog does not open while a request is
// being carried out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace postbox {

class MaintenanceGate {
public:
    // On the window's thread, before the dialog takes the lock: waits for a
    // request being carried out to end.
    void dialogOpening();
    void dialogClosed();

    // On the control socket's thread: carries out work once no dialog is open.
    // False, with nothing done, when one stayed open for the whole patience.
    // waiting, when given, is called first if the dialog is open.
    bool runWhenClosed(std::chrono::milliseconds patience, const std::function<void()>& work,
                       const std::function<void()>& waiting = {});
    // How many requests wait for the dialog to close.
    int waiting() const { return waiting_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable closed_;
    bool open_ = false;
    std::atomic<int> waiting_{0};
};

// Opens the gate's dialog for a scope.
class MaintenanceScope {
public:
    explicit MaintenanceScope(MaintenanceGate& gate) : gate_(gate) { gate_.dialogOpening(); }
    ~MaintenanceScope() { gate_.dialogClosed(); }
    MaintenanceScope(const MaintenanceScope&) = delete;
    MaintenanceScope& operator=(const MaintenanceScope&) = delete;

private:
    MaintenanceGate& gate_;
};

}  // namespace postbox
