/*
 * Walks the user through the pages and then installs. The caller constructs the wizard, calls
 * initialise and shows the window only if that succeeds. navigation_ holds the current index, and
 * the visible page and the buttons are brought into step with it after each move. Next validates
 * the page before leaving it; on the last page it hands settings_ to the installer, which gets the
 * wizard itself as its user interface. installing_ is set for the length of that run and blocks
 * closing.
 */
#include "setup/setup_wizard.h"

#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "setup/install_folder_page.h"
#include "setup/installer.h"
#include "setup/licence_page.h"
#include "setup/mail_server_page.h"
#include "setup/picture_button.h"
#include "setup/postbox_page.h"
#include "setup/program_group_page.h"
#include "setup/setup_defaults.h"
#include "setup/setup_message_box.h"
#include "setup/welcome_page.h"
#include "shell/dialogs/dialog_units.h"

namespace postbox::setup {

namespace {

const char* const kPicture = ":/setup/105.bmp";
const char* const kCaption = "Setup will now install Wendmoor Postbox on to your computer";

}  // namespace

SetupWizard::SetupWizard(std::string storePath, std::string storeOption, MessageSink messages)
    : storePath_(std::move(storePath)),
      storeOption_(std::move(storeOption)),
      messages_(messages ? std::move(messages) : MessageSink(showSetupMessage)),
      navigation_(kPageCount)
{
    setObjectName(QStringLiteral("setupWizard"));
    setWindowTitle(QStringLiteral("Wendmoor Postbox Setup"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Must come before buildControls, which derives every size and position from font().
    setFont(dialogFont(false));
    buildControls();
}

SetupWizard::~SetupWizard() = default;

void SetupWizard::buildControls()
{
    const DialogUnits units(font());
    setFixedSize(units.x(371), units.y(244));
    move(units.x(30), units.y(40));

    picture_ = new PictureButton(this);
    picture_->setObjectName(QStringLiteral("pictureButton"));
    picture_->setGeometry(units.rect(15, 12, 85, 184));
    picture_->setPicture(QPixmap(QString::fromLatin1(kPicture)));

    auto button = [&](const char* name, const char* text, int x) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        b->setObjectName(QString::fromLatin1(name));
        // In a QDialog push buttons are auto-default, so Enter in another field would click one;
        // keyPressEvent relies on this being off.
        b->setAutoDefault(false);
        b->setGeometry(units.rect(x, 220, 61, 16));
        return b;
    };
    backButton_ = button("backButton", "< &Back", 15);
    nextButton_ = button("nextButton", "&Next >", 95);
    cancelButton_ = button("cancelButton", "&Cancel", 286);
    connect(backButton_, &QPushButton::clicked, this, [this] { back(); });
    connect(nextButton_, &QPushButton::clicked, this, [this] { next(); });
    connect(cancelButton_, &QPushButton::clicked, this, &SetupWizard::endSetup);

    // The etched separator: a grey line above a white one.
    auto line = [&](int y, QColor colour) {
        auto* frame = new QFrame(this);
        frame->setAutoFillBackground(true);
        QPalette palette = frame->palette();
        palette.setColor(QPalette::Window, colour);
        frame->setPalette(palette);
        // At least one pixel high, so that the line does not vanish when the unit rounds down to
        // zero.
        frame->setGeometry(units.x(15), units.y(y), units.x(341), std::max(1, units.y(1)));
    };
    line(206, QColor(128, 128, 128));
    line(207, QColor(255, 255, 255));

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progressBar"));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setGeometry(units.rect(144, 56, 172, 12));
    // The bar and its caption lie in the area of the pages, so they stay hidden until finish has
    // hidden the last page.
    progress_->hide();
    caption_ = new QLabel(QString::fromLatin1(kCaption), this);
    caption_->setObjectName(QStringLiteral("progressCaption"));
    caption_->setWordWrap(true);
    caption_->setGeometry(units.rect(144, 17, 177, 14));
    caption_->hide();
}

bool SetupWizard::initialise()
{
    // Set before the pages are initialised, because they load their fields from these settings.
    settings_ = initialSetupSettings();
    const DialogUnits units(font());
    // The order is the page index used everywhere else: the install folder page must stay at
    // kInstallFolderPage (4) and the program group page last (5), or reopen would show the wrong
    // one.
    pages_ = {new WelcomePage(*this),   new LicencePage(*this),       new MailServerPage(*this),
              new PostboxPage(*this),   new InstallFolderPage(*this), new ProgramGroupPage(*this)};
    for (WizardPage* page : pages_) {
        page->move(units.x(106), units.y(12));
        if (!page->initialise())
            return false;
    }
    showPage(0);
    updateButtons();
    return true;
}

void SetupWizard::showMessage(const std::string& text)
{
    // During initialise the window is not yet visible, so a message then gets no parent.
    messages_(isVisible() ? this : nullptr, text);
}

void SetupWizard::setProgress(int percent)
{
    progress_->setValue(percent);
    // The installer runs inside the Next click, so the event loop does not get to paint; repaint
    // draws the new value at once.
    repaint();
}

void SetupWizard::endSetup()
{
    if (!installing_)
        close();
}

void SetupWizard::next()
{
    WizardPage* page = pages_[static_cast<std::size_t>(navigation_.index())];
    // A page that refuses stays visible and the index does not move.
    if (!page->validate())
        return;
    if (navigation_.onLastPage()) {
        finish();
        return;
    }
    page->hide();
    navigation_.advance();
    showPage(navigation_.index());
    updateButtons();
}

void SetupWizard::back()
{
    pages_[static_cast<std::size_t>(navigation_.index())]->hide();
    if (navigation_.retreat())
        updateButtons();
    // Runs whether or not the index moved: if it could not go down, the page just hidden is shown
    // again.
    showPage(navigation_.index());
}

void SetupWizard::finish()
{
    // Set before anything else, so that a close request or Escape arriving while the installer
    // runs is ignored.
    installing_ = true;
    pages_[static_cast<std::size_t>(navigation_.index())]->hide();
    backButton_->setEnabled(false);
    nextButton_->setEnabled(false);
    cancelButton_->setEnabled(false);
    caption_->show();
    progress_->show();
    repaint();
    InstallCure cure = InstallCure::None;
    installed_ = Installer(storePath_, storeOption_).run(settings_, *this, &cure);
    // Must be cleared before close() below, since closeEvent would otherwise refuse it and the
    // window would stay open.
    installing_ = false;
    // A refusal that the user can put right keeps every answer: the wizard
    // stays open on the page of the cure.
    if (!installed_ && cure != InstallCure::None) {
        reopen(cure == InstallCure::InstallFolder ? kInstallFolderPage : kPageCount - 1);
        return;
    }
    // Reached after success and after a failure without a cure; installed() tells the two apart.
    close();
}

void SetupWizard::reopen(int page)
{
    // Undoes what finish did to the controls. The Back button is left to updateButtons, which
    // enables it according to the index.
    caption_->hide();
    progress_->hide();
    progress_->setValue(0);
    cancelButton_->setEnabled(true);
    nextButton_->setEnabled(true);
    // Finish runs on index 5, so a cure on the install folder page takes one step back to 4, and
    // one on the last page takes none.
    while (navigation_.index() > page)
        navigation_.retreat();
    showPage(navigation_.index());
    updateButtons();
}

void SetupWizard::showPage(int index)
{
    pages_[static_cast<std::size_t>(index)]->show();
}

void SetupWizard::updateButtons()
{
    backButton_->setEnabled(navigation_.backEnabled());
    nextButton_->setText(QString::fromLatin1(navigation_.nextText()));
}

void SetupWizard::keyPressEvent(QKeyEvent* event)
{
    // Enter presses the push button that has the focus, and does nothing elsewhere.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // A focused button that is disabled is not clicked, but the key is still consumed and does
        // not reach QDialog.
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget()); focused && focused->isEnabled())
            focused->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void SetupWizard::closeEvent(QCloseEvent* event)
{
    // While the engine runs the wizard cannot be closed; it closes itself after.
    if (installing_)
        event->ignore();
    else
        event->accept();
}

// Goes through endSetup rather than QDialog's version, so the installing_ test holds for Escape
// too.
void SetupWizard::reject()
{
    // Escape, like Cancel.
    endSetup();
}

}  // namespace postbox::setup
