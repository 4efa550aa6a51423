#include "shell/window/gateway_commands.h"

#include <QMenu>

#include "shell/window/gateway_window.h"
#include "shell/window/window_texts.h"

namespace postbox {

namespace {

struct Command {
    const char* text;
    void (GatewayWindow::*run)();
};

constexpr Command kCommands[] = {
    {texts::kCommandOpen, &GatewayWindow::openWindow},
    {texts::kCommandMaintain, &GatewayWindow::maintainPostboxes},
    {texts::kCommandMailServer, &GatewayWindow::setupMailServer},
    {texts::kCommandProviders, &GatewayWindow::providerMailboxes},
    {texts::kCommandShutdown, &GatewayWindow::requestShutdown},
};

}  // namespace

void addGatewayCommands(QMenu& menu, GatewayWindow& window)
{
    for (const Command& command : kCommands) {
        // Shutdown stands apart from the everyday commands.
        if (command.run == &GatewayWindow::requestShutdown)
            menu.addSeparator();
        QAction* action = menu.addAction(QString::fromLatin1(command.text));
        // Queued: the command runs once the menu has closed and its loop has returned.
        QObject::connect(action, &QAction::triggered, &window, command.run, Qt::QueuedConnection);
    }
}

}  // namespace postbox
