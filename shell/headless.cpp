#include "shell/headless.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "platform/socket.h"
#include "core/gateway_service.h"
#include "protocol/workers.h"
#include "shell/open_store.h"

namespace postbox {

namespace {

// Prints each log line as one line on standard output, flushed at once.
class LogPrinter : public NotificationConsumer {
public:
    void onLog(const std::string& text) override
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void onMailAdded(Postbox&) override {}
    void onPostboxChanged(Postbox&) override {}
    bool readsPostboxes() const override { return false; }
};

// The signals the daemon handles arrive through a descriptor, never in a handler.
class SignalChannel {
public:
    SignalChannel()
    {
        sigemptyset(&set_);
        for (int s : {SIGTERM, SIGINT, SIGUSR1})
            sigaddset(&set_, s);
        // Blocked before any thread starts, so every thread inherits the mask.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~SignalChannel()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    // The next pending signal, or 0.
    int next()
    {
        signalfd_siginfo info{};
        if (::read(fd_, &info, sizeof info) != sizeof info)
            return 0;
        return static_cast<int>(info.ssi_signo);
    }

private:
    sigset_t set_{};
    int fd_ = -1;
};

void reportLoadProblems(const PostboxDirectory& directory, const std::string& message)
{
    if (!message.empty())
        std::fprintf(stderr, "postbox: %s\n", message.c_str());
    for (const auto& name : directory.skippedSubkeys())
        std::fprintf(stderr, "postbox: the postbox entry %s could not be loaded; it is kept as it is\n",
                     name.c_str());
    for (const auto& [key, postbox] : directory.postboxes())
        if (!postbox->indexUsable())
            std::fprintf(stderr,
                         "postbox: the index file %s of postbox %s is damaged or locked; "
                         "the postbox takes no new mail\n",
                         postbox->indexPath().c_str(), postbox->name().c_str());
}

}  // namespace

int runHeadless(const CommandLine& commandLine)
{
    ignoreSigpipe();
    SignalChannel signals;
    std::string error;
    auto opened = openStore(commandLine.storeOption, error);
    if (!opened) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    ServerContext context(commandLine.service);
    GatewayService service(context, opened->store, gatewayWorkers());
    std::string message;
    service.loadStore(defaultsFromEnvironment(), message);
    reportLoadProblems(context.directory(), message);
    service.startServers();

    LogPrinter printer;
    AutoResetEvent stopped;
    std::thread stopper;
    bool saved = true;
    bool running = true;
    while (running) {
        pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {context.notificationFd(), POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
        ::poll(fds, 3, -1);
        context.drainNotifications(printer);
        while (int signal = signals.next()) {
            if (signal == SIGUSR1 && !stopper.joinable()) {
                service.startFinger();
            } else if ((signal == SIGTERM || signal == SIGINT) && !stopper.joinable()) {
                // Shutdown waits for sessions in progress; log lines keep flowing meanwhile.
                stopper = std::thread([&] {
                    std::string why;
                    saved = service.shutdown(why);
                    if (!why.empty())
                        message = why;
                    stopped.set();
                });
            }
        }
        if (stopped.tryConsume())
            running = false;
    }
    stopper.join();
    context.drainNotifications(printer);
    if (!saved) {
        std::fprintf(stderr, "postbox: the store could not be saved%s%s\n", message.empty() ? "" : ": ",
                     message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace postbox
