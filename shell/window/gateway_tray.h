#pragma once
// The gateway's icon in the notification area: its right button opens the
// command menu, built afresh each time; a double-click opens the window.

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

class QMenu;

namespace postbox {

class GatewayWindow;

class GatewayTray : public QObject {
    Q_OBJECT
public:
    explicit GatewayTray(GatewayWindow& window);
    ~GatewayTray() override;

    // Shows the icon with its tip; removing it is the destructor's.
    void add();

private:
    void activated(QSystemTrayIcon::ActivationReason reason);
    void openMenu();

    GatewayWindow& window_;
    QSystemTrayIcon icon_;
    QPointer<QMenu> menu_;
};

// The 16x16 picture of the tray icon; a null icon when it cannot be read.
QIcon trayIconPicture();

}  // namespace postbox
