/*
 * Lays out a small modal form and lets OK through only when the typed name passes the store's
 * naming rule. The caller reads name() after acceptance and may run the same object again, since
 * nothing here clears the field.
 */
#include "shell/dialogs/add_postbox_dialog.h"

#include <QLineEdit>
#include <QPushButton>

#include "shell/dialogs/dialog_texts.h"
#include "shell/dialogs/store_text.h"
#include "shell/dialogs/warning_box.h"
#include "store/postbox_name.h"

namespace postbox {

using namespace dialog_texts;

AddPostboxDialog::AddPostboxDialog(QWidget* parent) : TemplateDialog(parent, kAddTitle, 115, 55, true)
{
    setObjectName(QStringLiteral("addPostboxDialog"));
    // Template order, which is also the tab order.
    ok_ = pushButton(kOk, "okButton", 8, 36, 44, 16);
    name_ = editField("nameEdit", 8, 16, 100, 12);
    label(kPostboxNameLabel, "nameLabel", 4, 4, 60, 8);
    cancel_ = pushButton(kCancel, "cancelButton", 64, 36, 44, 16);

    // OK goes through okCommand instead of straight to accept, so a click cannot bypass the
    // checks.
    connect(ok_, &QPushButton::clicked, this, &AddPostboxDialog::okCommand);
    connect(cancel_, &QPushButton::clicked, this, &AddPostboxDialog::reject);
    // The dialog is there to type a name.
    name_->setFocus();
}

QString AddPostboxDialog::name() const
{
    return name_->text();
}

void AddPostboxDialog::okCommand()
{
    const QString typed = name_->text();
    if (typed.isEmpty()) {
        selectName();
        return;
    }
    if (!isAcceptablePostboxName(toStoreText(typed))) {
        QString rule = QString::fromLatin1(kPostboxNameRule);
        rule[0] = rule[0].toUpper();  // the rule is worded to follow a colon
        showWarning(this, QString::fromLatin1(kNameNotAllowed) + rule);
        selectName();
        return;
    }
    // Only the form of the name has been checked; whether it is already taken is found out when
    // the caller adds the postbox.
    accept();
}

void AddPostboxDialog::selectName()
{
    name_->setFocus();
    name_->selectAll();
}

}  // namespace postbox
