#include "shell/dialogs/mail_server_dialog.h"

#include "core/server_context.h"

namespace postbox {

MailServerDialog::MailServerDialog(ServerContext&, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Setup SMTP POP3 Gateway"));
}

MailServerDialog::~MailServerDialog() = default;

}  // namespace postbox
