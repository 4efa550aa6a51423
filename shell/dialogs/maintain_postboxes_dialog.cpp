#include "shell/dialogs/maintain_postboxes_dialog.h"

#include "core/server_context.h"
#include "platform/config_store.h"

namespace postbox {

MaintainPostboxesDialog::MaintainPostboxesDialog(ServerContext&, ConfigStore&, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Maintain Postboxes"));
}

MaintainPostboxesDialog::~MaintainPostboxesDialog() = default;

}  // namespace postbox
