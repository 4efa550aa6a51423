/*
 * Shows one provider account as a form and turns the edited fields into an add-provider request.
 * The constructor fills the widgets from the entry, or leaves them blank when there is none, and
 * the dialog itself changes nothing in the store. After OK the caller reads request() and
 * remembersPassword() together, because the request has the password but not how it is to be kept.
 * The entry stays in use after construction: request() compares the fields with it to see whether
 * a known password must be sent again.
 */
#include "shell/dialogs/provider_account_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "shell/dialogs/dialog_texts.h"
#include "shell/dialogs/store_text.h"
#include "store/settings.h"

namespace postbox {

namespace {

QLineEdit* edit(QWidget* parent, const char* name, const std::string& text)
{
    auto* field = new QLineEdit(fromStoreText(text), parent);
    field->setObjectName(QString::fromLatin1(name));
    // A line edit made with a text has its cursor at the end, so a long URL or path would show
    // only its tail; this shows the beginning.
    field->setCursorPosition(0);
    return field;
}

// Whether the account holds a password for this run only (not in the store).
bool runOnly(const ProviderEntry* entry)
{
    return entry && !entry->credentials.password.empty() && !entry->credentials.rememberPassword;
}

// Tells that a password is known without putting it in the field, so an empty field can keep
// meaning "no new password". Without an entry both tests fail and the hint stays empty.
QString passwordPlaceholder(const ProviderEntry* entry)
{
    if (runOnly(entry))
        return QStringLiteral("(given for this run)");
    return entry && entry->credentials.hasPassword() ? QStringLiteral("(stored)") : QString();
}

}  // namespace

// Keeps the entry as a pointer, not a copy, so the caller's entry must outlive the dialog.
ProviderAccountDialog::ProviderAccountDialog(const ProviderEntry* entry, const std::vector<std::string>& postboxes,
                                             QWidget* parent)
    : QDialog(parent), entry_(entry)
{
    setObjectName(QStringLiteral("providerAccountDialog"));
    setWindowTitle(QStringLiteral("Provider Mailbox"));
    auto* form = new QFormLayout(this);
    url_ = edit(this, "urlEdit", entry ? entry->mailServer : std::string());
    account_ = edit(this, "accountEdit", entry ? entry->hostName : std::string());
    postbox_ = new QComboBox(this);
    postbox_->setObjectName(QStringLiteral("postboxCombo"));
    // Must stay the first row: request() takes index 0 or below as "no postbox named".
    postbox_->addItem(QString::fromLatin1(kByTheAddresses));
    for (const std::string& name : postboxes)
        postbox_->addItem(fromStoreText(name));
    // findText gives -1 for a postbox that is not among the names, and max turns that into row 0,
    // "by the addresses".
    if (entry && !entry->state.postbox.empty())
        postbox_->setCurrentIndex(std::max(0, postbox_->findText(fromStoreText(entry->state.postbox))));
    password_ = edit(this, "passwordEdit", {});
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(passwordPlaceholder(entry));
    // Shows how the known password is kept; a new one is remembered unless unchecked.
    remember_ = new QCheckBox(QString::fromLatin1(dialog_texts::kRemember), this);
    remember_->setObjectName(QStringLiteral("rememberCheck"));
    // Checked also for a new account, since runOnly is false without an entry. request() relies on
    // this starting state to tell whether the user changed the box.
    remember_->setChecked(!runOnly(entry));
    caFile_ = edit(this, "caFileEdit", entry ? entry->credentials.caFile : std::string());
    fingerprint_ = edit(this, "fingerprintEdit", entry ? entry->credentials.fingerprint : std::string());
    form->addRow(QStringLiteral("URL"), url_);
    form->addRow(QStringLiteral("Account"), account_);
    form->addRow(QStringLiteral("Postbox"), postbox_);
    form->addRow(QStringLiteral("Password"), password_);
    form->addRow(QString(), remember_);
    form->addRow(QStringLiteral("CA File"), caFile_);
    form->addRow(QStringLiteral("Fingerprint"), fingerprint_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

AdminRequest ProviderAccountDialog::request() const
{
    AdminRequest request;
    request.subcommand = "add-provider";
    request.arguments = {toStoreText(url_->text()), toStoreText(account_->text())};
    request.postbox = postbox_->currentIndex() <= 0 ? std::string() : toStoreText(postbox_->currentText());
    // "Remember" changed with the field left empty, on the same account: its
    // known password, kept the other way now.
    const bool keptOtherWay = entry_ && remember_->isChecked() == runOnly(entry_) &&
                              !entry_->credentials.password.empty() &&
                              isSameProvider(entry_->mailServer, entry_->hostName, request.arguments[0],
                                             request.arguments[1]);
    // A typed password wins over the known one. The box counts as changed when it equals runOnly:
    // for a run-only password it starts unchecked, so checked (true == true) is a change; for a
    // stored one it starts checked, so unchecked (false == false) is. With neither case true the
    // request's password is left unset.
    if (!password_->text().isEmpty())
        request.password = toStoreText(password_->text());
    else if (keptOtherWay)
        request.password = entry_->credentials.password;
    // Exactly one kind of trust is sent: the fingerprint where one is given.
    if (!fingerprint_->text().isEmpty())
        request.fingerprint = toStoreText(fingerprint_->text());
    else
        request.caFile = toStoreText(caFile_->text());
    return request;
}

bool ProviderAccountDialog::remembersPassword() const
{
    return remember_->isChecked();
}

}  // namespace postbox
