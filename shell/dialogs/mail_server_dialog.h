#pragma once
// "Setup SMTP POP3 Gateway": the provider's mail server and the account name.
// Opens with the current values; OK puts both in force at once, cancel changes
// nothing. They reach the store when the gateway shuts down.

#include "shell/dialogs/template_dialog.h"

class QLineEdit;
class QPushButton;

namespace postbox {

class ServerContext;

class MailServerDialog : public TemplateDialog {
    Q_OBJECT
public:
    explicit MailServerDialog(ServerContext& context, QWidget* parent = nullptr);
    ~MailServerDialog() override;

    // Refuses an empty field by selecting "Host Name", and a mail server URL
    // the gateway cannot use with a warning saying why; otherwise replaces
    // both settings and ends with OK.
    void okCommand() override;

private:
    ServerContext& context_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QLineEdit* mailServer_;
    QLineEdit* hostName_;
};

}  // namespace postbox
