#pragma once
// "Maintain Postboxes": add, delete and edit postboxes. Holds the directory lock
// from its creation until it is destroyed.

#include <QDialog>

namespace postbox {

class ConfigStore;
class ServerContext;

class MaintainPostboxesDialog : public QDialog {
    Q_OBJECT
public:
    // Waits for the directory lock, as a server's store step does. OK saves the
    // directory into the store's Users key.
    MaintainPostboxesDialog(ServerContext& context, ConfigStore& store, QWidget* parent = nullptr);
    ~MaintainPostboxesDialog() override;
};

}  // namespace postbox
