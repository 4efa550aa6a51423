/*
 * Shows the tray icon and turns its activations into window actions: a context request pops up the
 * command menu, a double-click opens the window. One menu exists at a time, tracked by a guarded
 * pointer that clears itself when the menu is deleted.
 */
#include "shell/window/gateway_tray.h"

#include <QCursor>
#include <QImageReader>
#include <QMenu>

#include "shell/window/gateway_commands.h"
#include "shell/window/gateway_window.h"
#include "shell/window/window_texts.h"

namespace postbox {

namespace {

constexpr const char* kTrayIconResource = ":/icons/107.ico";
constexpr int kTrayIconSize = 16;

}  // namespace

// The first 16x16 image wins; failing that, the first one read is scaled with its proportions
// kept, so 32x32 gives 16x16 but 32x16 gives 16x8.
QIcon trayIconPicture()
{
    QImageReader reader(QString::fromLatin1(kTrayIconResource));
    QImage fallback;
    do {
        const QImage image = reader.read();
        if (image.isNull())
            break;
        if (image.width() == kTrayIconSize && image.height() == kTrayIconSize)
            return QIcon(QPixmap::fromImage(image));
        if (fallback.isNull())
            fallback = image;
    } while (reader.jumpToNextImage());
    if (fallback.isNull())
        return QIcon();
    return QIcon(QPixmap::fromImage(
        fallback.scaled(kTrayIconSize, kTrayIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

GatewayTray::GatewayTray(GatewayWindow& window, const QString& tip) : window_(window)
{
    icon_.setIcon(trayIconPicture());
    icon_.setToolTip(tip);
    connect(&icon_, &QSystemTrayIcon::activated, this, &GatewayTray::activated);
    icon_.show();
}

GatewayTray::~GatewayTray()
{
    // The menu has no parent, so one still open must be deleted here; otherwise the pointer is
    // null and the delete does nothing.
    delete menu_.data();
    icon_.hide();
}

void GatewayTray::activated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Context:
        openMenu();
        break;
    case QSystemTrayIcon::DoubleClick:
        window_.openWindow();
        break;
    default:
        break;  // a single click does nothing
    }
}

void GatewayTray::openMenu()
{
    if (menu_)
        return;  // already open
    // Built afresh each time and gone once it has closed, chosen or not.
    auto* menu = new QMenu();
    menu->setObjectName(QStringLiteral("trayMenu"));
    menu->setWindowTitle(QString::fromLatin1(texts::kPopupMenu));
    addGatewayCommands(*menu, window_);
    // Deferred, because the menu is still busy hiding when this signal arrives; menu_ turns null
    // only once the deletion has run.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    menu_ = menu;
    menu->popup(QCursor::pos());
}

}  // namespace postbox
