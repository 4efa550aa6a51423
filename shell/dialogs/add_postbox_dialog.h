#pragma once
// "Add Postbox": asks for the name of a new postbox. Run again after a refusal,
// it still shows the name typed before.

#include "shell/dialogs/template_dialog.h"

class QLineEdit;
class QPushButton;

namespace postbox {

class AddPostboxDialog : public TemplateDialog {
    Q_OBJECT
public:
    explicit AddPostboxDialog(QWidget* parent = nullptr);

    // The name as typed, untrimmed.
    QString name() const;

    // Ends with OK only for a name the store takes; otherwise the name field
    // gets the focus with its text selected (with a warning unless it is empty).
    void okCommand() override;

private:
    void selectName();

    QPushButton* ok_;
    QLineEdit* name_;
    QPushButton* cancel_;
};

}  // namespace postbox
