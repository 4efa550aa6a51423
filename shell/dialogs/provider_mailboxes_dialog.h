#pragma once
// "Provider Mailboxes": the provider accounts the gateway collects, with Add,
// Change and Remove. Each change goes through the same subcommands the
// control socket takes (add-provider, remove-provider), with their checks and
// messages, and is saved at once.

#include <QDialog>

#include "platform/config_store.h"

class QListWidget;
class QPushButton;

namespace postbox {

class ServerContext;
struct AdminRequest;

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
    bool apply(const AdminRequest& request);

    ServerContext& context_;
    ConfigStore& store_;
    QListWidget* list_ = nullptr;
    QPushButton* change_ = nullptr;
    QPushButton* remove_ = nullptr;
};

}  // namespace postbox
