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
    // Shows the icon with the tip; it goes with the object.
    GatewayTray(GatewayWindow& window, const QString& tip);
    ~GatewayTray() override;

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
