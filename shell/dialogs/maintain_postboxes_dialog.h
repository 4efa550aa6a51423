#pragma once
// "Maintain Postboxes": add, delete and edit postboxes. Holds the directory lock
// from its creation until it ends (OK or cancel) or is destroyed, so the servers
// wait while it is open.

#include <memory>
#include <optional>
#include <string>

#include "core/server_context.h"
#include "shell/dialogs/template_dialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace postbox {

class ConfigStore;
class Postbox;

class MaintainPostboxesDialog : public TemplateDialog {
    Q_OBJECT
public:
    // Waits for the directory lock, as a server's store step does. OK saves the
    // directory into the store's Users key.
    MaintainPostboxesDialog(ServerContext& context, ConfigStore& store, QWidget* parent = nullptr);
    ~MaintainPostboxesDialog() override;

    // Stores the fields into the shown postbox and saves the whole directory;
    // a failed save is reported and the changes stay in memory.
    void okCommand() override;
    // Ends the dialog and gives the lock back.
    void done(int result) override;

private:
    void createControls();
    void fillPostboxes();
    PostboxDirectory& directory() const { return guard_->directory(); }
    std::shared_ptr<Postbox> postboxAt(int index) const;
    void insertPostbox(const std::shared_ptr<Postbox>& postbox);

    void showPostbox(int index);
    // False when the password field was refused (and cleared).
    bool storeFields();

    void selectionChanged(int index);
    void addClicked();
    void deleteClicked();
    void defaultClicked(bool checked);

    ServerContext& context_;
    std::optional<DirectoryGuard> guard_;  // empty once the dialog has ended
    ConfigStore& store_;
    std::string mailboxPath_;
    std::shared_ptr<Postbox> current_;

    QPushButton* ok_ = nullptr;
    QPushButton* add_ = nullptr;
    QComboBox* postboxes_ = nullptr;
    QLineEdit* userName_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* delete_ = nullptr;
    QCheckBox* default_ = nullptr;
};

}  // namespace postbox
