#pragma once
// "Password for ACCOUNT at HOST": asked on the window's thread before a
// collection from the provider's mailbox starts without a password (again
// after the provider refused one that was not remembered, with its words). Masked;
// with "Remember" the password is kept (sealed) in the store at shutdown,
// without it for this run only. Cancel starts no collection.

#include <optional>
#include <string>

#include "shell/dialogs/template_dialog.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace postbox {

class ServerContext;

class ProviderPasswordDialog : public TemplateDialog {
    Q_OBJECT
public:
    // Shows the provider's refusal of the last password given, when there was one.
    ProviderPasswordDialog(ServerContext& context, const std::string& account, const std::string& host,
                           QWidget* parent = nullptr);
    ProviderPasswordDialog(ServerContext& context, const std::string& account, const std::string& host,
                           const std::string& refusal, QWidget* parent = nullptr);
    ~ProviderPasswordDialog() override;

    // An empty password is refused (the field keeps the focus), one with a
    // control character with a warning; otherwise hands it to the context
    // and ends with OK.
    void okCommand() override;

private:
    ServerContext& context_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QLineEdit* password_;
    QCheckBox* remember_;
};

// Whose password to ask for: "Mail Server" names a collection and no
// password is known. None for finger, ETRN, an unusable value (the request
// logs what it does) and a collection whose password is known.
struct PasswordWanted {
    std::string account;
    std::string host;
};
std::optional<PasswordWanted> providerPasswordNeeded(const ServerContext& context);

}  // namespace postbox
