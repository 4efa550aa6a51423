#pragma once
// One provider mailbox as the "Provider Mailboxes" dialog adds or changes it:
// its URL, the account, the postbox its mail goes to ("by the addresses": by
// its headers), a password (empty: the stored one stays) and the trust of the
// provider's certificate (a CA file or a SHA-256 fingerprint).

#include <string>
#include <vector>

#include <QDialog>

#include "shell/admin_protocol.h"
#include "store/provider_accounts.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace postbox {

inline constexpr const char* kByTheAddresses = "by the addresses";

class ProviderAccountDialog : public QDialog {
    Q_OBJECT
public:
    // entry: the account to change, or none to add one; postboxes: the names to choose from.
    ProviderAccountDialog(const ProviderEntry* entry, const std::vector<std::string>& postboxes,
                          QWidget* parent = nullptr);

    // The add-provider request the fields make.
    AdminRequest request() const;

private:
    QLineEdit* url_ = nullptr;
    QLineEdit* account_ = nullptr;
    QComboBox* postbox_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* caFile_ = nullptr;
    QLineEdit* fingerprint_ = nullptr;
};

}  // namespace postbox
