#pragma once
// The gateway's window: the postboxes with their messages as a tree, the
// running log, the banner strip and the finger button. It shows what the
// workers report, runs the commands of the tray menu, and runs the shutdown.

#include <QList>
#include <QIcon>
#include <QPointer>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/server_context.h"
#include "shell/window/maintenance_gate.h"
#include "shell/c256color/c256color_dialog.h"
#include "shell/c256color/c256color_dib.h"

class QMenuBar;
class QTimer;
class QSocketNotifier;

namespace postbox {

class C256ColorBillboard;
class C256ColorButton;
class C256ColorTree;
class ConfigStore;
class GatewayService;
class GatewayTray;
class LogList;

class GatewayWindow : public C256ColorDialog, public NotificationConsumer {
    Q_OBJECT
public:
    // Created hidden. The service's store must be loaded before OnInitDialog.
    GatewayWindow(ServerContext& context, GatewayService& service, ConfigStore& store,
                  QWidget* parent = nullptr);
    ~GatewayWindow() override;

    // Sets up the controls from the loaded store: the tree, the button's and
    // the billboard's bitmaps, the tree's backdrop; then drains the workers'
    // notifications whenever some are queued.
    bool OnInitDialog() override;
    // The last step of start-up: the tray icon, or, where there is no tray,
    // the commands on the window itself and the window shown.
    void addTrayIcon();
    enum class TrayAction { Add, Delete };
    // Adds the tray icon with the tip, or removes it.
    void updateTrayIcon(TrayAction action, const QString& tip);
    // Every log line is also written here, flushed (none by default).
    void setLogEcho(std::FILE* echo) { echo_ = echo; }

    const QList<QIcon>& treeImages() const { return images_; }
    bool hasTray() const { return tray_ != nullptr; }

    // NotificationConsumer, on the GUI thread only.
    void onLog(const std::string& text) override;
    void onMailAdded(Postbox& postbox, const std::string& sender) override;
    void onPostboxChanged(Postbox& postbox) override;
    void onDirectoryChanged() override;
    bool readsPostboxes() const override { return !stopping_; }

    // Requests from the control socket pass here, so that they wait while
    // "Maintain Postboxes" is open.
    MaintenanceGate& maintenanceGate() { return maintenanceGate_; }

public slots:
    void openWindow();
    void maintainPostboxes();
    void setupMailServer();
    // "Provider Mailboxes": the list of provider accounts.
    void providerMailboxes();
    void fingerMailServer();
    // Stops the servers, saves the store, removes the tray icon, then emits
    // gatewayStopped. An open dialog is closed first.
    void requestShutdown();
    void accept() override;  // Enter, by the dialog convention: the shutdown
    void reject() override;  // Escape: hides the window

signals:
    // The shutdown has ended; 0 when the store was saved, else 1.
    void gatewayStopped(int exitCode);
    // The shutdown begins: the servers stop and the store is saved next.
    void shutdownBeginning();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void createControls();
    // The template's layout below a menu bar of the given height (0: none),
    // with the template's size as the least.
    void layoutControls(int top);
    // Places the controls for the window's size: the tree and the log take
    // whatever the window has beyond the template's size.
    void placeControls();
    void loadPictures();
    void buildTree();
    void buildPostboxBranch(PostboxDirectory& directory, Postbox& postbox);
    // Whether the postbox is still the directory's; with the directory lock held.
    bool inDirectory(const Postbox& postbox);
    void hideWindow();
    void updateFingerButton();
    void runDialog(QDialog& dialog);
    // Writes the settings to the store now; a failure is shown in a warning box.
    void saveSettings();
    void beginShutdown();
    void finishShutdown(bool saved, const std::string& message);

    ServerContext& context_;
    GatewayService& service_;
    ConfigStore& store_;
    std::FILE* echo_ = nullptr;

    C256ColorTree* tree_ = nullptr;
    LogList* log_ = nullptr;
    C256ColorButton* fingerButton_ = nullptr;
    C256ColorBillboard* billboard_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    QTimer* fingerWatch_ = nullptr;
    int menuTop_ = 0;
    QList<QIcon> images_;
    std::array<C256ColorDib, 3> banners_;
    QSocketNotifier* notifications_ = nullptr;
    std::unique_ptr<GatewayTray> tray_;

    MaintenanceGate maintenanceGate_;
    QPointer<QDialog> openDialog_;
    bool shutdownPending_ = false;
    bool stopping_ = false;
    std::thread stopper_;
};

}  // namespace postbox
