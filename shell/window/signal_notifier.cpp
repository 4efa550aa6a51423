/*
 * Watches the signal channel's descriptor in the event loop and turns each signal read into a Qt
 * signal.
 */
#include "shell/window/signal_notifier.h"

#include <QSocketNotifier>

namespace postbox {

SignalNotifier::SignalNotifier() = default;

SignalNotifier::~SignalNotifier()
{
    // It was created without a parent, so it is deleted here, before channel_, whose descriptor it
    // watches.
    delete notifier_;
}

void SignalNotifier::start()
{
    if (channel_.fd() < 0 || notifier_ != nullptr)
        return;
    notifier_ = new QSocketNotifier(channel_.fd(), QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalNotifier::readSignals);
}

void SignalNotifier::readSignals()
{
    while (int signal = channel_.next()) {
        if (signal == SIGUSR1)
            emit fingerRequested();
        else
            emit shutdownRequested();
    }
}

}  // namespace postbox
