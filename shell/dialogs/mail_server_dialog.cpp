#include "shell/dialogs/mail_server_dialog.h"

#include <QLineEdit>
#include <QPushButton>

#include "core/server_context.h"
#include "shell/dialogs/dialog_texts.h"
#include "shell/dialogs/store_text.h"
#include "shell/dialogs/warning_box.h"
#include "store/provider_target.h"
#include "store/settings.h"

namespace postbox {

using namespace dialog_texts;

MailServerDialog::MailServerDialog(ServerContext& context, QWidget* parent)
    : TemplateDialog(parent, kMailServerTitle, 160, 85, true), context_(context)
{
    setObjectName(QStringLiteral("mailServerDialog"));
    // Template order, which is also the tab order.
    ok_ = pushButton(kOk, "okButton", 16, 64, 52, 16);
    cancel_ = pushButton(kCancel, "cancelButton", 92, 64, 52, 16);
    mailServer_ = editField("mailServerEdit", 68, 8, 84, 12);
    label(kMailServerLabel, "mailServerLabel", 4, 8, 64, 8);
    hostName_ = editField("hostNameEdit", 68, 28, 84, 12);
    label(kHostNameLabel, "hostNameLabel", 4, 28, 64, 8);

    const auto [mailServer, hostName] = context_.fingerTarget();
    // Long values show from their start.
    mailServer_->setText(fromStoreText(mailServer));
    mailServer_->setCursorPosition(0);
    hostName_->setText(fromStoreText(hostName));
    hostName_->setCursorPosition(0);

    connect(ok_, &QPushButton::clicked, this, &MailServerDialog::okCommand);
    connect(cancel_, &QPushButton::clicked, this, &MailServerDialog::reject);
}

MailServerDialog::~MailServerDialog() = default;

void MailServerDialog::okCommand()
{
    // As typed: blanks stay part of the settings.
    const QString mailServer = mailServer_->text();
    const QString hostName = hostName_->text();
    if (mailServer.isEmpty() || hostName.isEmpty()) {
        // "Host Name" takes the focus whichever of the two is empty.
        hostName_->setFocus();
        hostName_->selectAll();
        return;
    }
    // A URL (ETRN, IMAP, POP3) must be one the gateway can use; a host name is taken as typed.
    const std::string problem = mailServerProblem(toStoreText(mailServer));
    if (!problem.empty()) {
        showWarning(this, fromStoreText(problem));
        mailServer_->setFocus();
        mailServer_->selectAll();
        return;
    }
    // Another provider or account never gets the old one's password.
    if (context_.changeProvider(toStoreText(mailServer), toStoreText(hostName)))
        context_.log(kProviderForgotten);
    accept();
}

}  // namespace postbox
