#include "shell/window/desktop.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/gateway_service.h"
#include "platform/socket.h"
#include "platform/store_location.h"
#include "protocol/workers.h"
#include "shell/admin_client.h"
#include "shell/dialogs/store_text.h"
#include "shell/dialogs/warning_box.h"
#include "shell/open_store.h"
#include "shell/tls_files.h"
#include "shell/window/desktop_admin.h"
#include "shell/window/gateway_window.h"
#include "shell/window/listen_report.h"
#include "shell/load_problems.h"
#include "shell/window/signal_notifier.h"

namespace postbox {

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// On standard error, and in one warning box; start-up goes on afterwards.
void reportProblems(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return;
    std::string text;
    for (const auto& line : lines) {
        std::fprintf(stderr, "postbox: %s\n", line.c_str());
        text += (text.empty() ? "" : "\n") + line;
    }
    showWarning(nullptr, fromStoreText(text));
}

// Where each server listens, on standard output at every start and in the
// log (which brings the window up) at the first; a port that cannot be
// listened on is said in the log with the reason, after the servers' own line.
void reportPorts(ServerContext& context, const std::vector<ServerListen>& ports, bool firstStart)
{
    constexpr std::size_t kServers = 3;  // SMTP, POP3, IMAP (which reports even when off)
    const bool allListening = context.listening.wait(kServers);
    for (const ServerListen& port : ports) {
        const bool failed = !port.problem.empty() && !allListening;
        if (failed || (firstStart && port.problem.empty()))
            context.log(port.line());
        else if (port.problem.empty())
            std::printf("%s\n", port.line().c_str());
    }
}

}  // namespace

bool displayAvailable()
{
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

int runDesktop(const CommandLine& commandLine, int& argc, char** argv)
{
    ignoreSigpipe();
    SignalNotifier signalWatch;  // before any thread, so that every thread inherits the mask
    std::string error;
    const bool firstStart = !std::filesystem::exists(resolveStorePath(commandLine.storeOption));
    auto opened = openStore(commandLine.storeOption, error);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("postbox"));
    // The window hides behind the tray icon; only the shutdown ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!opened) {
        reportProblems({error});
        return 1;
    }

    ServiceOptions options = commandLine.service;
    const auto portLines = applyStoredPorts(commandLine, loadStoredPorts(*opened->store), options);
    const auto tlsLines = prepareTls(options, opened->path);
    ServerContext context(options);
    GatewayService service(context, opened->store, gatewayWorkers());
    if (!service.claimMailboxFolder(defaultsFromEnvironment())) {
        reportProblems({service.refusal()});
        return 1;
    }
    GatewayWindow window(context, service, *opened->store);
    window.setLogEcho(stdout);

    std::string message;
    service.loadStore(defaultsFromEnvironment(), message);
    reportProblems(loadProblems(context.directory(), message));
    if (!window.OnInitDialog()) {
        std::fprintf(stderr, "postbox: the window could not be created\n");
        return 1;
    }
    const auto ports = probeServerPorts(options);
    if (service.startServers())
        reportPorts(context, ports, firstStart);
    // Said on standard output only: a log line would bring the window up at every start.
    for (const auto& line : portLines)
        std::printf("%s\n", oneLogLine("Warning: " + line).c_str());
    for (const auto& line : tlsLines)
        std::printf("%s\n", oneLogLine(line).c_str());
    // The administration subcommands reach the running gateway here, until its shutdown begins.
    DesktopAdministration admin(context, *opened->store, window, controlSocketFor(opened->path));
    if (!admin.listening())
        std::printf("%s\n", oneLogLine("Administration while running is off: " + admin.problem()).c_str());
    std::fflush(stdout);
    window.addTrayIcon();

    QObject::connect(&signalWatch, &SignalNotifier::shutdownRequested, &window, &GatewayWindow::requestShutdown);
    QObject::connect(&signalWatch, &SignalNotifier::fingerRequested, &window, &GatewayWindow::fingerMailServer);
    QObject::connect(&window, &GatewayWindow::gatewayStopped, &application, &QApplication::exit);
    signalWatch.start();
    return QApplication::exec();
}

}  // namespace postbox
