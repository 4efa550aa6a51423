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
    void onLog(const std::string& text) override { onLogLine(text, LogLevel::Info); }
    void onLogLine(const std::string& text, LogLevel level) override
    {
        writer_.write(journal_ ? withJournalPriority(text, level) : text);
    }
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
    const DirectoryCounts counts = countDirectory(context);
    return postboxStatusText(counts.postboxes, counts.messages);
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
    const auto portLines = applyStoredPorts(commandLine, loadStoredPorts(*opened->store), options);
    const auto tlsLines = prepareTls(options, opened->path);
    ServerContext context(options);
    for (const auto& line : portLines)
        context.log("Warning: " + line, LogLevel::Warning);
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
        context.log("Administration while running is off: " + admin->problem(), LogLevel::Warning);
    ServiceNotifier notifier;
    LogWriter output(STDOUT_FILENO);
    LogPrinter printer(output);
    constexpr std::size_t kServers = 3;  // SMTP, POP3, IMAP (which reports even when off)
    // A port it was told to serve is taken: the gateway ends at once, before it
    // is ready, and the log says which port and why; nothing is served half.
    if (!context.listening.wait(kServers)) {
        notifier.status("A server cannot listen; see the log");
        admin.reset();
        std::string why;
        const bool closed = service.shutdown(why);
        context.drainNotifications(printer);
        if (!closed)
            std::fprintf(stderr, "%spostbox: the store could not be saved: %s\n", stderrPriorityPrefix().c_str(),
                         why.c_str());
        return kExitCannotListen;
    }
    notifier.ready(directoryStatus(context));
    AutoResetEvent stopped;
    std::thread stopper;
    bool saved = true;
    bool running = true;
    while (running) {
        pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {context.notificationFd(), POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
        ::poll(fds, 3, -1);
        if (context.drainNotifications(printer) != 0 && notifier.active() && !stopper.joinable())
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
