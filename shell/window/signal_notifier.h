#pragma once
// SIGTERM, SIGINT and SIGUSR1 for the desktop gateway, read from a signalfd on
// the GUI thread: never in a handler, never on a worker.

#include <QObject>

#include "shell/signal_channel.h"

class QSocketNotifier;

namespace postbox {

class SignalNotifier : public QObject {
    Q_OBJECT
public:
    // Blocks the three signals for this thread and every thread started after.
    SignalNotifier();
    ~SignalNotifier() override;
    SignalNotifier(const SignalNotifier&) = delete;
    SignalNotifier& operator=(const SignalNotifier&) = delete;

    // Starts watching; needs the application object.
    void start();

signals:
    void shutdownRequested();  // SIGTERM, SIGINT
    void fingerRequested();    // SIGUSR1

private:
    void readSignals();

    SignalChannel channel_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace postbox
