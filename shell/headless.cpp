#include "shell/headless.h"

#include <cstdio>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "core/gateway_service.h"
#include "platform/socket.h"
#include "protocol/workers.h"
#include "shell/admin.h"
#include "shell/admin_client.h"
#include "shell/admin_server.h"
#include "shell/journal_priority.h"
#include "shell/load_problems.h"
#include "shell/log_writer.h"
#include "shell/open_store.h"
#include "shell/sd_notify.h"
#include "shell/signal_channel.h"
#include "shell/tls_files.h"

namespace postbox {

namespace {

// Hands each log line to the writer of standard output, which never holds up
// the loop that also takes the signals. Under systemd each line carries its
// journal priority.
class LogPrinter : public NotificationConsumer {
public:
    explicit LogPrinter(LogWriter& writer) : writer_(writer) {}
    void onLog(const std::string& text) override { writer_.write(journal_ ? withJournalPriority(text) : text); }
    void onMailAdded(Postbox&, const std::string&) override {}
    void onPostboxChanged(Postbox&) override {}
    bool readsPostboxes() const override { return false; }

private:
    LogWriter& writer_;
    bool journal_ = stdoutIsJournal();
};

// The service manager's status line: how many postboxes and messages there are.
std::string directoryStatus(ServerContext& context)
{
    DirectoryGuard guard(context);
    std::size_t messages = 0;
    for (const auto& [key, postbox] : guard->postboxes())
        messages += postbox->entries().size();
    return postboxStatusText(guard->postboxes().size(), messages);
}

void reportLoadProblems(const PostboxDirectory& directory, const std::string& message)
{
    for (const auto& line : loadProblems(directory, message))
        std::fprintf(stderr, "%spostbox: %s\n", stderrPriorityPrefix().c_str(), line.c_str());
}

}  // namespace

int runHeadless(const CommandLine& commandLine)
{
    ignoreSigpipe();
    SignalChannel signals;
    std::string error;
    auto opened = openStore(commandLine.storeOption, error);
    if (!opened) {
        std::fprintf(stderr, "%s%s\n", stderrPriorityPrefix().c_str(), error.c_str());
        return 1;
    }

    ServiceOptions options = commandLine.service;
    const auto tlsLines = prepareTls(options, opened->path);
    ServerContext context(options);
    GatewayService service(context, opened->store, gatewayWorkers());
    if (!service.claimMailboxFolder(defaultsFromEnvironment())) {
        std::fprintf(stderr, "postbox: %s\n", service.refusal().c_str());
        return 1;
    }
    std::string message;
    service.loadStore(defaultsFromEnvironment(), message);
    reportLoadProblems(context.directory(), message);
    service.startServers();
    for (const auto& line : tlsLines)
        context.log(line);
    // The administration subcommands reach the running gateway here.
    std::optional<AdminServer> admin(std::in_place, controlSocketFor(opened->path), [&](const AdminRequest& request) {
        return runAdminOnGateway(context, *opened->store, request);
    });
    if (!admin->listening())
        context.log("Administration while running is off: " + admin->problem());
    ServiceNotifier notifier;
    constexpr std::size_t kServers = 3;  // SMTP, POP3, IMAP (which reports even when off)
    // Without every server the gateway is never ready, and its status keeps saying why.
    const bool ready = context.listening.wait(kServers);
    if (ready)
        notifier.ready(directoryStatus(context));
    else
        notifier.status("A server cannot listen; see the log");

    LogWriter output(STDOUT_FILENO);
    LogPrinter printer(output);
    AutoResetEvent stopped;
    std::thread stopper;
    bool saved = true;
    bool running = true;
    while (running) {
        pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {context.notificationFd(), POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
        ::poll(fds, 3, -1);
        if (context.drainNotifications(printer) != 0 && ready && notifier.active() && !stopper.joinable())
            notifier.status(directoryStatus(context));
        while (int signal = signals.next()) {
            if (signal == SIGUSR1 && !stopper.joinable()) {
                service.startFinger();
            } else if ((signal == SIGTERM || signal == SIGINT) && !stopper.joinable()) {
                notifier.stopping();
                // No change reaches the directory once its last save has begun.
                admin.reset();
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
        std::fprintf(stderr, "%spostbox: the store could not be saved%s%s\n", stderrPriorityPrefix().c_str(),
                     message.empty() ? "" : ": ",
                     message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace postbox
