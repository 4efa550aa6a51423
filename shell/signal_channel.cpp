/*
 * Collects termination and user signals through a non-blocking signalfd.
 */
#include "shell/signal_channel.h"

#include <initializer_list>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace postbox {

SignalChannel::SignalChannel()
{
    sigemptyset(&set_);
    for (int s : {SIGTERM, SIGINT, SIGUSR1})
        sigaddset(&set_, s);
    // An unblocked signal would take its default action and end the process instead of waiting on
    // the descriptor.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
}

SignalChannel::~SignalChannel()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int SignalChannel::next()
{
    // With nothing pending the read fails at once, which gives 0.
    signalfd_siginfo info{};
    if (fd_ < 0 || ::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

}  // namespace postbox
