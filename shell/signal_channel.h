#pragma once
// SIGTERM, SIGINT and SIGUSR1 as the gateway handles them: blocked for every
// thread and read from a descriptor, never in a handler.

#include <csignal>

namespace postbox {

class SignalChannel {
public:
    // Blocks the three signals for this thread and every thread started after,
    // so it must be made before any thread starts.
    SignalChannel();
    ~SignalChannel();
    SignalChannel(const SignalChannel&) = delete;
    SignalChannel& operator=(const SignalChannel&) = delete;

    // Readable while a signal is pending; -1 when none could be made.
    int fd() const { return fd_; }
    // The next pending signal, or 0.
    int next();

private:
    sigset_t set_{};
    int fd_ = -1;
};

}  // namespace postbox
