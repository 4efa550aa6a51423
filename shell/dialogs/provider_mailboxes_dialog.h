#pragma once
// "Provider Mailboxes": the provider accounts the gateway collects, with Add,
// Change and Remove. Each change goes through the same subcommands the
// control socket takes (add-provider, remove-provider), with their checks and
// messages, and is saved at once. While "Mail Server" names a finger or ETRN
// request, a line under the list says where that is set.

#include <QDialog>

#include "platform/config_store.h"
#include "shell/admin.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace postbox {

class ServerContext;

inline constexpr const char* kProviderMailboxesTitle = "Provider Mailboxes";

class ProviderMailboxesDialog : public QDialog {
    Q_OBJECT
public:
    ProviderMailboxesDialog(ServerContext& context, ConfigStore& store, QWidget* parent = nullptr);

private:
    void refresh();
    void edit(bool adding);
    void removeClicked();
    // Carries out the request; a refusal is shown. Whether it was carried out.
    bool apply(const AdminRequest& request, GivenPassword given = GivenPassword::Stored);

    ServerContext& context_;
    ConfigStore& store_;
    QListWidget* list_ = nullptr;
    QLabel* fingerHint_ = nullptr;
    QPushButton* change_ = nullptr;
    QPushButton* remove_ = nullptr;
};

}  // namespace postbox
