#include "shell/window/signal_notifier.h"

#include <QSocketNotifier>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace postbox {

SignalNotifier::SignalNotifier()
{
    sigemptyset(&set_);
    for (int s : {SIGTERM, SIGINT, SIGUSR1})
        sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
}

SignalNotifier::~SignalNotifier()
{
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

void SignalNotifier::start()
{
    if (fd_ < 0 || notifier_ != nullptr)
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalNotifier::readSignals);
}

void SignalNotifier::readSignals()
{
    signalfd_siginfo info{};
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1)
            emit fingerRequested();
        else
            emit shutdownRequested();
    }
}

}  // namespace postbox
