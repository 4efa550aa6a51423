#pragma once
// "Setup SMTP POP3 Gateway": the provider's mail server and the account name.

#include <QDialog>

namespace postbox {

class ServerContext;

class MailServerDialog : public QDialog {
    Q_OBJECT
public:
    explicit MailServerDialog(ServerContext& context, QWidget* parent = nullptr);
    ~MailServerDialog() override;
};

}  // namespace postbox
