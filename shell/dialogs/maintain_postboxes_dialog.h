#pragma once
// "Maintain Postboxes": add, delete and edit postboxes. Holds the directory lock
// from its creation until it is destroyed.

#include <QDialog>

namespace postbox {

class ServerContext;

class MaintainPostboxesDialog : public QDialog {
    Q_OBJECT
public:
    // Waits for the directory lock, as a server's store step does.
    explicit MaintainPostboxesDialog(ServerContext& context, QWidget* parent = nullptr);
    ~MaintainPostboxesDialog() override;
};

}  // namespace postbox
