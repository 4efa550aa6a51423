#pragma once
// An auto-reset event: a successful wait consumes the signal, one set releases at
// most one waiter, and a set with no waiter stays pending. It is an eventfd, so it
// can also be waited for with poll beside other descriptors.

#include <chrono>

namespace postbox {

class AutoResetEvent {
public:
    explicit AutoResetEvent(bool initiallySet = false);
    ~AutoResetEvent();
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void set();
    // Waits until the event is set and consumes it; false when the time ran out.
    bool wait(std::chrono::milliseconds timeout);
    void wait();
    // Consumes a pending signal without waiting; false when none was pending.
    bool tryConsume();
    int fd() const { return fd_; }

private:
    int fd_;
};

// An event that stays set once set: every waiter passes, now and later. Its
// descriptor is readable from the set on, so many threads can poll it beside
// their own descriptors.
class ManualResetEvent {
public:
    ManualResetEvent();
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void set();
    bool isSet() const;
    // Waits until the event is set; false when the time ran out.
    bool wait(std::chrono::milliseconds timeout) const;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace postbox
