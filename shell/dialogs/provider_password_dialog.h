#pragma once
// "Password for ACCOUNT at HOST": asked on the window's thread before a
// collection from a provider mailbox starts without a password, one dialog for
// each such account of the list (again after the provider refused one that was
// not remembered, with its words). Masked; with "Remember" the password is
// kept (sealed) in the store at shutdown, without it for this run only.
// Cancel leaves that account out of the request; the others go on.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/dialogs/template_dialog.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace postbox {

class ServerContext;
struct PasswordWanted;

class ProviderPasswordDialog : public TemplateDialog {
    Q_OBJECT
public:
    // Shows the provider's refusal of the last password given, when there was one.
    ProviderPasswordDialog(ServerContext& context, const std::string& account, const std::string& host,
                           QWidget* parent = nullptr);
    ProviderPasswordDialog(ServerContext& context, const std::string& account, const std::string& host,
                           const std::string& refusal, QWidget* parent = nullptr);
    // For the account of the list wanted names, with its own refusal; OK sets its password.
    ProviderPasswordDialog(ServerContext& context, const PasswordWanted& wanted, QWidget* parent = nullptr);
    ~ProviderPasswordDialog() override;

    // An empty password is refused (the field keeps the focus), one with a
    // control character with a warning; otherwise hands it to the context
    // and ends with OK.
    void okCommand() override;

private:
    ServerContext& context_;
    // The account's "Mail Server" as the list holds it; none: the first account.
    std::optional<std::string> mailServer_;
    std::string account_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QLineEdit* password_;
    QCheckBox* remember_;
};

// Whose password to ask for: an account of the list that collects and has
// no password known. Never for finger, ETRN, an unusable URL (the request
// logs what it does), nor a second time for the same server and account.
struct PasswordWanted {
    std::string account;
    std::string host;
    std::string mailServer;  // as the list holds it
};
std::vector<PasswordWanted> providerPasswordsNeeded(const ServerContext& context);
// The first of them.
std::optional<PasswordWanted> providerPasswordNeeded(const ServerContext& context);

// Asks for each password wanted, one dialog after the other, each shown by
// show (which returns false when no more are to be asked: the gateway is
// ending). Whether the request is to go ahead: not when every collecting
// account is still without a password and "Mail Server" asks nothing else.
bool askProviderPasswords(ServerContext& context, QWidget* parent, const std::function<bool(QDialog&)>& show);

}  // namespace postbox
