#pragma once
// One provider mailbox as the "Provider Mailboxes" dialog adds or changes it:
// its URL, the account, the postbox its mail goes to ("by the addresses": by
// its headers), a password (empty: the one known stays) with "Remember"
// (checked: sealed in the store; unchecked: for this run only), and the trust
// of the provider's certificate (a CA file or a SHA-256 fingerprint).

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

    // The add-provider request the fields make. It carries a password when
    // one is typed, or, with the field left empty, the known one when
    // "Remember" was changed, so that it is stored or taken out of the store.
    AdminRequest request() const;
    // Whether the password the request carries is to be stored.
    bool remembersPassword() const;

private:
    const ProviderEntry* entry_ = nullptr;
    QLineEdit* url_ = nullptr;
    QLineEdit* account_ = nullptr;
    QComboBox* postbox_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QLineEdit* caFile_ = nullptr;
    QLineEdit* fingerprint_ = nullptr;
};

}  // namespace postbox
