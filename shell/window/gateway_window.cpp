#include "shell/window/gateway_window.h"

#include <QCloseEvent>
#include <QResizeEvent>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidgetItem>

#include <algorithm>

#include "core/gateway_service.h"
#include "store/settings.h"
#include "shell/c256color/c256color_billboard.h"
#include "shell/c256color/c256color_button.h"
#include "shell/c256color/c256color_tree.h"
#include "shell/dialogs/dialog_units.h"
#include "shell/dialogs/mail_server_dialog.h"
#include "shell/dialogs/provider_mailboxes_dialog.h"
#include "shell/dialogs/provider_password_dialog.h"
#include "shell/dialogs/maintain_postboxes_dialog.h"
#include "shell/dialogs/store_text.h"
#include "shell/dialogs/warning_box.h"
#include "shell/window/gateway_commands.h"
#include "shell/window/gateway_tray.h"
#include "shell/window/log_list.h"
#include "shell/window/postbox_branch.h"
#include "shell/window/tree_images.h"
#include "shell/window/tree_lines_style.h"
#include "shell/window/window_texts.h"

namespace postbox {

namespace {

// The window's template, in dialog units of its font.
struct TemplateRect {
    int left, top, width, height;
};
constexpr TemplateRect kWindowRect{30, 40, 200, 262};
constexpr TemplateRect kFingerButtonRect{2, 166, 196, 52};
constexpr TemplateRect kTreeRect{2, 36, 196, 128};
constexpr TemplateRect kLogRect{2, 220, 196, 40};
constexpr TemplateRect kBillboardRect{2, 2, 196, 32};

// Bitmap resources, in the order their colours enter the shared palette.
constexpr int kTreeImageStrip = 100;
constexpr int kFingerNormal = 118;
constexpr int kFingerPressed = 119;
constexpr int kBanners[] = {111, 112, 113};
constexpr int kTreeBackdrop = 117;

constexpr const char* kCommandsMenu = "&Gateway";
constexpr int kFingerWatchMs = 200;  // how often a running request is looked at
constexpr const char* kStoreNotSaved = "The postboxes and settings could not be saved.";

QRect pixels(const DialogUnits& units, const TemplateRect& r, int top)
{
    return units.rect(r.left, r.top, r.width, r.height).translated(0, top);
}

}  // namespace

GatewayWindow::GatewayWindow(ServerContext& context, GatewayService& service, ConfigStore& store,
                             QWidget* parent)
    : C256ColorDialog(parent), context_(context), service_(service), store_(store)
{
    setObjectName(QStringLiteral("gatewayWindow"));
    setWindowTitle(QString::fromLatin1(texts::kWindowCaption));
    // A close box, no minimise or maximise box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setModal(false);
    setFont(dialogFont(true));
    createControls();
    layoutControls(0);
}

GatewayWindow::~GatewayWindow()
{
    if (stopper_.joinable())
        stopper_.join();
    // The billboard refers to the banners, which go before the base class removes the controls.
    delete billboard_;
}

void GatewayWindow::createControls()
{
    // Created in the template's order, which is also the tab order.
    fingerButton_ = new C256ColorButton(this);
    fingerButton_->setObjectName(QStringLiteral("fingerButton"));
    fingerButton_->setText(QString::fromLatin1(texts::kFingerButton));
    fingerButton_->setAutoDefault(false);
    fingerButton_->setDefault(false);
    connect(fingerButton_, &QPushButton::clicked, this, &GatewayWindow::fingerMailServer);
    fingerWatch_ = new QTimer(this);
    fingerWatch_->setInterval(kFingerWatchMs);
    connect(fingerWatch_, &QTimer::timeout, this, &GatewayWindow::updateFingerButton);

    tree_ = new C256ColorTree(this);
    tree_->setObjectName(QStringLiteral("postboxTree"));
    tree_->setColumnCount(1);
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(false);  // lines and buttons below the roots only
    tree_->setIconSize(QSize(kTreeImageSize, kTreeImageSize));
    tree_->setDragEnabled(false);
    tree_->setDragDropMode(QAbstractItemView::NoDragDrop);
    tree_->setFocusPolicy(Qt::ClickFocus);
    // A long sender is shown whole: the column is as wide as its widest line,
    // and the tree scrolls sideways when that is wider than the tree.
    tree_->setTextElideMode(Qt::ElideNone);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* lines = new TreeLinesStyle();
    lines->setParent(tree_);
    tree_->setStyle(lines);

    log_ = new LogList(this);
    log_->setObjectName(QStringLiteral("logList"));

    billboard_ = new C256ColorBillboard(this);
    billboard_->setObjectName(QStringLiteral("billboard"));
}

void GatewayWindow::layoutControls(int top)
{
    const DialogUnits units(font());
    menuTop_ = top;
    // The template's size is the least; a larger window gives the tree and the log more room.
    const QSize least(units.x(kWindowRect.width), units.y(kWindowRect.height) + top);
    setMinimumSize(least);
    resize(least);
    move(units.x(kWindowRect.left), units.y(kWindowRect.top));
    placeControls();
}

void GatewayWindow::placeControls()
{
    const DialogUnits units(font());
    const int top = menuTop_;
    const int wider = std::max(0, width() - units.x(kWindowRect.width));
    const int taller = std::max(0, height() - top - units.y(kWindowRect.height));
    // The extra height goes to the tree and the log in the template's proportion of theirs.
    const int treeTaller = taller * kTreeRect.height / (kTreeRect.height + kLogRect.height);
    billboard_->setGeometry(pixels(units, kBillboardRect, top));
    tree_->setGeometry(pixels(units, kTreeRect, top).adjusted(0, 0, wider, treeTaller));
    fingerButton_->setGeometry(pixels(units, kFingerButtonRect, top + treeTaller));
    log_->setGeometry(pixels(units, kLogRect, top + treeTaller).adjusted(0, 0, wider, taller - treeTaller));
    if (menuBar_)
        menuBar_->setGeometry(0, 0, width(), top);
}

void GatewayWindow::resizeEvent(QResizeEvent* event)
{
    C256ColorDialog::resizeEvent(event);
    placeControls();
}

bool GatewayWindow::OnInitDialog()
{
    if (!C256ColorDialog::OnInitDialog())
        return false;
    images_ = treeIcons(cutTreeImages(QImage(QStringLiteral(":/bitmaps/%1.bmp").arg(kTreeImageStrip))));
    buildTree();
    loadPictures();
    notifications_ = new QSocketNotifier(context_.notificationFd(), QSocketNotifier::Read, this);
    connect(notifications_, &QSocketNotifier::activated, this, [this] { context_.drainNotifications(*this); });
    return true;
}

void GatewayWindow::loadPictures()
{
    // A picture that cannot be loaded leaves its control drawing less.
    fingerButton_->LoadBitmaps(kFingerNormal, kFingerPressed, 0, 0);
    for (std::size_t i = 0; i < banners_.size(); ++i) {
        banners_[i].LoadFromResource(kBanners[i]);
        billboard_->AddBitmap(&banners_[i]);
    }
    billboard_->Start();
    tree_->SetBackdrop(kTreeBackdrop);
}

void GatewayWindow::buildTree()
{
    DirectoryGuard directory(context_);
    tree_->clear();
    for (const auto& [key, postbox] : directory->postboxes())
        buildPostboxBranch(directory.directory(), *postbox);
}

void GatewayWindow::buildPostboxBranch(PostboxDirectory& directory, Postbox& postbox)
{
    postbox.treeItem = insertBranch(*tree_, composeBranch(postbox, directory.isDefault(&postbox)), postbox, images_);
}

void GatewayWindow::addTrayIcon()
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        updateTrayIcon(TrayAction::Add, QString::fromLatin1(texts::kTrayTip));
        return;
    }
    // Without a tray the window itself offers the commands and stays in view.
    menuBar_ = new QMenuBar(this);
    menuBar_->setObjectName(QStringLiteral("commandMenuBar"));
    menuBar_->setNativeMenuBar(false);
    addGatewayCommands(*menuBar_->addMenu(QString::fromLatin1(kCommandsMenu)), *this);
    layoutControls(menuBar_->sizeHint().height());
    show();
}

void GatewayWindow::updateTrayIcon(TrayAction action, const QString& tip)
{
    if (action == TrayAction::Add && !tray_)
        tray_ = std::make_unique<GatewayTray>(*this, tip);
    else if (action == TrayAction::Delete)
        tray_.reset();
}

void GatewayWindow::onLog(const std::string& text)
{
    if (echo_) {
        std::fwrite(text.data(), 1, text.size(), echo_);
        std::fputc('\n', echo_);
        std::fflush(echo_);
    }
    log_->appendLine(fromStoreText(text));
    // A request the timer or a signal started logs too: the button follows it.
    updateFingerButton();
    // Every log line brings the window up, except while the gateway shuts down.
    if (!stopping_ && !isVisible())
        show();
}

// Both run with the directory lock taken by the drain (readsPostboxes), and
// both leave the branch showing the postbox's entries as they are now. A
// delivery's notice comes after its flush, when a rebuild may already show its
// entry, or after the entry has gone again: so a notice that mail was added
// brings the branch up to date rather than adding what it names.
void GatewayWindow::onMailAdded(Postbox& postbox, const std::string&)
{
    if (stopping_ || !inDirectory(postbox))
        return;
    QTreeWidgetItem* root = rootItemOf(*tree_, postbox);
    if (root == nullptr)
        return;
    updateChildren(*root, composeBranch(postbox, context_.directory().isDefault(&postbox)).children, images_);
    root->setExpanded(true);
}

void GatewayWindow::onPostboxChanged(Postbox& postbox)
{
    if (stopping_)
        return;
    delete rootItemOf(*tree_, postbox);
    postbox.treeItem = nullptr;
    // A postbox removed from the directory meanwhile keeps no branch.
    if (inDirectory(postbox))
        buildPostboxBranch(context_.directory(), postbox);
}

void GatewayWindow::onDirectoryChanged()
{
    if (!stopping_)
        buildTree();
}

bool GatewayWindow::inDirectory(const Postbox& postbox)
{
    return context_.directory().find(postbox.name()).get() == &postbox;
}

void GatewayWindow::openWindow()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void GatewayWindow::hideWindow()
{
    // Without a tray a hidden window could not be opened again.
    if (menuBar_)
        showMinimized();
    else
        hide();
}

void GatewayWindow::runDialog(QDialog& dialog)
{
    openDialog_ = &dialog;
    // Modal to this window only: the tray icon's menu and double-click stay
    // live, so that its Shutdown can close the dialog.
    dialog.setWindowModality(Qt::WindowModal);
    dialog.exec();
    openDialog_ = nullptr;
}

void GatewayWindow::maintainPostboxes()
{
    if (stopping_ || openDialog_)
        return;
    {
        // Holds the directory lock while it is open; requests from the control socket wait.
        MaintenanceScope maintenance(maintenanceGate_);
        MaintainPostboxesDialog dialog(context_, store_, this);
        runDialog(dialog);
    }
    buildTree();
    if (shutdownPending_)
        beginShutdown();
}

void GatewayWindow::setupMailServer()
{
    if (stopping_ || openDialog_)
        return;
    bool accepted = false;
    {
        MailServerDialog dialog(context_, this);
        runDialog(dialog);
        accepted = dialog.result() == QDialog::Accepted;
    }
    // What OK put in force is in the store at once, as the subcommand's change is.
    if (accepted && !shutdownPending_)
        saveSettings();
    if (shutdownPending_)
        beginShutdown();
}

void GatewayWindow::saveSettings()
{
    std::string message;
    bool saved = false;
    {
        // The counter and the mailbox path hold still under the lock; the
        // mail server and account are read as one copy.
        DirectoryGuard directory(context_);
        GatewaySettings settings = context_.settings();
        std::tie(settings.mailServer, settings.hostName) = context_.fingerTarget();
        saved = settings.save(store_, &message);
    }
    if (!saved)
        showWarning(this, fromStoreText(message.empty() ? std::string(kStoreNotSaved) : message));
}

void GatewayWindow::providerMailboxes()
{
    if (stopping_ || openDialog_)
        return;
    {
        ProviderMailboxesDialog dialog(context_, store_, this);
        runDialog(dialog);
    }
    if (shutdownPending_)
        beginShutdown();
}

void GatewayWindow::fingerMailServer()
{
    if (stopping_)
        return;
    // Each account to collect without a password asks for it first, here on
    // the window's thread; with another dialog open the request goes ahead
    // and logs the lack.
    if (!openDialog_) {
        const bool goAhead = askProviderPasswords(context_, this, [this](QDialog& dialog) {
            runDialog(dialog);
            return !shutdownPending_ && !stopping_;
        });
        if (shutdownPending_)
            beginShutdown();
        if (!goAhead || stopping_)
            return;
    }
    context_.log(texts::kLogRequestStarted + context_.fingerTarget().first);
    service_.startFinger();
    updateFingerButton();
}

void GatewayWindow::updateFingerButton()
{
    // Disabled while a request runs, so that a second press is not queued
    // unseen; looked at again until it has ended.
    const bool running = !stopping_ && service_.requestRunning();
    fingerButton_->setEnabled(!running);
    if (running && !fingerWatch_->isActive())
        fingerWatch_->start();
    else if (!running)
        fingerWatch_->stop();
}

void GatewayWindow::requestShutdown()
{
    if (stopping_)
        return;
    if (openDialog_) {
        // The maintenance dialog holds the directory lock the servers may be
        // waiting for: it closes first, and the shutdown follows.
        shutdownPending_ = true;
        openDialog_->reject();
        return;
    }
    beginShutdown();
}

void GatewayWindow::beginShutdown()
{
    if (stopping_)
        return;
    stopping_ = true;
    shutdownPending_ = false;
    emit shutdownBeginning();
    // A session in progress runs to its end first; the log keeps flowing meanwhile.
    stopper_ = std::thread([this] {
        std::string message;
        const bool saved = service_.shutdown(message);
        QMetaObject::invokeMethod(
            this, [this, saved, message] { finishShutdown(saved, message); }, Qt::QueuedConnection);
    });
}

void GatewayWindow::finishShutdown(bool saved, const std::string& message)
{
    stopper_.join();
    context_.drainNotifications(*this);
    delete notifications_;
    notifications_ = nullptr;
    if (!saved) {
        const std::string text = message.empty() ? std::string(kStoreNotSaved) : message;
        std::fprintf(stderr, "postbox: the store could not be saved: %s\n", text.c_str());
        showWarning(nullptr, fromStoreText(text));
    }
    updateTrayIcon(TrayAction::Delete, QString());
    emit gatewayStopped(saved ? 0 : 1);
}

void GatewayWindow::accept()
{
    requestShutdown();
}

void GatewayWindow::reject()
{
    hideWindow();
}

void GatewayWindow::closeEvent(QCloseEvent* event)
{
    event->ignore();
    hideWindow();
}

void GatewayWindow::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        accept();
        return;
    }
    C256ColorDialog::keyPressEvent(event);  // Escape rejects
}

}  // namespace postbox
