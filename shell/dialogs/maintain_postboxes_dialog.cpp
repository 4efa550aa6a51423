#include "shell/dialogs/maintain_postboxes_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "shell/dialogs/add_postbox_dialog.h"
#include "shell/dialogs/dialog_texts.h"
#include "shell/dialogs/directory_save.h"
#include "shell/dialogs/left_text_check_box.h"
#include "shell/dialogs/sorted_position.h"
#include "shell/dialogs/store_text.h"
#include "shell/dialogs/warning_box.h"
#include "store/password_rule.h"
#include "store/postbox_addition.h"
#include "store/provider_accounts.h"

Q_DECLARE_METATYPE(std::shared_ptr<postbox::Postbox>)

namespace postbox {

using namespace dialog_texts;

MaintainPostboxesDialog::MaintainPostboxesDialog(ServerContext& context, ConfigStore& store, QWidget* parent)
    : TemplateDialog(parent, kMaintainTitle, 209, 108, false),
      context_(context),
      guard_(std::in_place, context),
      store_(store),
      mailboxPath_(context.settings().mailboxPath)
{
    setObjectName(QStringLiteral("maintainPostboxesDialog"));
    createControls();
    fillPostboxes();
}

MaintainPostboxesDialog::~MaintainPostboxesDialog() = default;

void MaintainPostboxesDialog::createControls()
{
    // Template order, which is also the tab order.
    ok_ = pushButton(kOk, "okButton", 164, 4, 40, 16);
    add_ = pushButton(kAdd, "addButton", 164, 31, 40, 16);

    postboxes_ = new QComboBox(this);
    postboxes_->setObjectName(QStringLiteral("postboxCombo"));
    postboxes_->setEditable(true);
    // Typed text adds nothing and chooses nothing: neither completion nor the
    // end of the edit picks the postbox it names.
    postboxes_->setInsertPolicy(QComboBox::NoInsert);
    postboxes_->setCompleter(nullptr);
    QObject::disconnect(postboxes_->lineEdit(), &QLineEdit::editingFinished, postboxes_, nullptr);
    // The template's 40 units hold the field and its list below it.
    const int fieldHeight = postboxes_->sizeHint().height();
    postboxes_->setGeometry(units().x(48), units().y(4), units().x(104), fieldHeight);
    postboxes_->setMaxVisibleItems(std::max(1, (units().y(40) - fieldHeight) / fontMetrics().height()));
    label(kPostboxLabel, "postboxLabel", 5, 7, 40, 8);

    userName_ = editField("userNameEdit", 48, 44, 96, 12);
    label(kUserNameLabel, "userNameLabel", 8, 44, 36, 8);
    email_ = editField("emailEdit", 48, 60, 96, 12);
    label(kEmailLabel, "emailLabel", 8, 60, 36, 8);
    password_ = editField("passwordEdit", 48, 28, 96, 12);
    password_->setEchoMode(QLineEdit::Password);
    label(kPasswordLabel, "passwordLabel", 8, 28, 32, 8);

    delete_ = pushButton(kDelete, "deleteButton", 164, 59, 40, 16);
    default_ = new LeftTextCheckBox(QString::fromLatin1(kDefaultPostbox), this);
    default_->setObjectName(QStringLiteral("defaultCheck"));
    place(default_, 8, 80, 80, 12);

    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("postboxFrame"));
    frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    QPalette black = frame->palette();
    black.setColor(QPalette::WindowText, Qt::black);
    frame->setPalette(black);
    place(frame, 4, 24, 148, 72);
    // Drawn around the fields, never in the way of a click on them.
    frame->setAttribute(Qt::WA_TransparentForMouseEvents);
    frame->lower();

    connect(ok_, &QPushButton::clicked, this, &MaintainPostboxesDialog::okCommand);
    connect(add_, &QPushButton::clicked, this, &MaintainPostboxesDialog::addClicked);
    connect(delete_, &QPushButton::clicked, this, &MaintainPostboxesDialog::deleteClicked);
    connect(default_, &QCheckBox::clicked, this, &MaintainPostboxesDialog::defaultClicked);
    connect(postboxes_, &QComboBox::currentIndexChanged, this, &MaintainPostboxesDialog::selectionChanged);
}

void MaintainPostboxesDialog::fillPostboxes()
{
    for (const auto& [key, postbox] : directory().postboxes())
        insertPostbox(postbox);
    showPostbox(postboxes_->count() > 0 ? 0 : -1);
}

std::shared_ptr<Postbox> MaintainPostboxesDialog::postboxAt(int index) const
{
    if (index < 0 || index >= postboxes_->count())
        return nullptr;
    return postboxes_->itemData(index).value<std::shared_ptr<Postbox>>();
}

void MaintainPostboxesDialog::insertPostbox(const std::shared_ptr<Postbox>& postbox)
{
    QStringList names;
    for (int i = 0; i < postboxes_->count(); ++i)
        names.append(postboxes_->itemText(i));
    const QString name = fromStoreText(postbox->name());
    // The current item stays the same one, only its index moves.
    const QSignalBlocker quiet(postboxes_);
    postboxes_->insertItem(sortedPosition(names, name), name, QVariant::fromValue(postbox));
}

void MaintainPostboxesDialog::showPostbox(int index)
{
    {
        const QSignalBlocker quiet(postboxes_);
        postboxes_->setCurrentIndex(index);
    }
    current_ = postboxAt(index);
    const bool any = current_ != nullptr;
    for (QWidget* field : {static_cast<QWidget*>(userName_), static_cast<QWidget*>(email_),
                           static_cast<QWidget*>(password_), static_cast<QWidget*>(delete_),
                           static_cast<QWidget*>(default_)})
        field->setEnabled(any);
    // Long values show from their start.
    userName_->setText(any ? fromStoreText(current_->fullName()) : QString());
    userName_->setCursorPosition(0);
    email_->setText(any ? fromStoreText(current_->emailAddress()) : QString());
    email_->setCursorPosition(0);
    password_->clear();  // a stored password is never shown
    default_->setChecked(any && directory().isDefault(current_.get()));
}

bool MaintainPostboxesDialog::storeFields()
{
    if (!current_)
        return true;
    // Only a changed field is stored: one left as shown keeps its bytes.
    if (userName_->text() != fromStoreText(current_->fullName()))
        current_->setFullName(toStoreText(userName_->text()));
    if (email_->text() != fromStoreText(current_->emailAddress()))
        current_->setEmailAddress(toStoreText(email_->text()));
    // An empty field keeps the password as it is; one that could never be
    // typed at a mail reader's prompt is refused.
    if (password_->text().isEmpty())
        return true;
    const std::string password = toStoreText(password_->text());
    if (!isAcceptablePassword(password)) {
        password_->clear();
        showWarning(this, QString::fromLatin1(kPasswordRule));
        return false;
    }
    current_->setPassword(password);
    return true;
}

void MaintainPostboxesDialog::selectionChanged(int index)
{
    if (!guard_ || postboxAt(index) == current_)
        return;
    if (!storeFields() && !guard_)
        return;
    showPostbox(index);
}

void MaintainPostboxesDialog::addClicked()
{
    if (!guard_)
        return;
    storeFields();
    AddPostboxDialog ask(this);
    // guard_ is checked again after each window: the dialog may end while one
    // of its own is open (a shutdown closes it).
    while (guard_ && ask.exec() == QDialog::Accepted && guard_) {
        const auto addition = addNewPostbox(directory(), mailboxPath_, toStoreText(ask.name()));
        switch (addition.result) {
        case AdditionResult::NameTaken:
            showWarning(this, QString::fromLatin1(kPostboxExists));
            continue;  // the same dialog again, with the name typed
        case AdditionResult::BadName:
            continue;  // the dialog refuses such a name before it ends
        case AdditionResult::IndexNotCreatable:
            showWarning(this, QString::fromLatin1(kIndexCreateFailed) + fromStoreText(addition.indexPath));
            return;
        case AdditionResult::NotCreated:
            return;
        case AdditionResult::Added:
            insertPostbox(addition.postbox);
            // The fields stay on the postbox shown, unless there was none.
            if (!current_)
                showPostbox(0);
            if (const auto note = existingIndexNote(addition); !note.empty())
                showWarning(this, fromStoreText(note));
            return;
        }
    }
}

void MaintainPostboxesDialog::deleteClicked()
{
    if (!guard_ || !current_)
        return;
    if (directory().isDefault(current_.get())) {
        showWarning(this, QString::fromLatin1(kCannotDeleteDefault));
        return;
    }
    if (!current_->entries().empty()) {
        showWarning(this, QString::fromLatin1(kContainsMail));
        return;
    }
    if (const auto entry = entryDeliveringTo(context_.collectingAccounts(), current_->name())) {
        showWarning(this, fromStoreText(deliveringRefusal(*entry, current_->name())));
        return;
    }
    if (!directory().removePostbox(current_.get()))
        return;
    // The fields' edits go with the postbox.
    current_.reset();
    {
        const QSignalBlocker quiet(postboxes_);
        postboxes_->removeItem(postboxes_->currentIndex());
    }
    showPostbox(postboxes_->count() > 0 ? 0 : -1);
}

void MaintainPostboxesDialog::defaultClicked(bool checked)
{
    if (!guard_ || !current_) {
        default_->setChecked(false);
        return;
    }
    // The default moves only by checking the box of another postbox.
    if (!checked)
        default_->setChecked(true);
    else if (!directory().setDefault(current_.get()))
        default_->setChecked(false);
}

void MaintainPostboxesDialog::okCommand()
{
    if (!guard_)
        return;
    if (!storeFields()) {
        if (guard_)
            password_->setFocus();
        return;
    }
    // Saved while the lock is still held.
    const std::string failure = saveDirectory(store_, directory());
    if (!failure.empty())
        showWarning(this, QString::fromLatin1(kSaveFailed) + fromStoreText(failure));
    if (guard_)
        accept();
}

void MaintainPostboxesDialog::done(int result)
{
    // "Add Postbox" or a message still open goes with it.
    for (auto* open : findChildren<QDialog*>())
        if (open->isVisible())
            open->reject();
    TemplateDialog::done(result);
    guard_.reset();
}

}  // namespace postbox
