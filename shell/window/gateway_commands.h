#pragma once
// The four commands of the gateway, in the order the user sees them, for the
// tray's popup menu and for the window's own menu where there is no tray.

class QMenu;

namespace postbox {

class GatewayWindow;

// Adds "Open", "Maintain Postboxes", "Setup Mail Server" and "Shutdown" to the
// menu, each running its command on the window.
void addGatewayCommands(QMenu& menu, GatewayWindow& window);

}  // namespace postbox
