#pragma once
#include "setup/wizard_page.h"

class QTreeWidget;

namespace postbox::setup {

// Page 6: the program group that receives the launchers, and where it goes
// in the Programs tree.
class ProgramGroupPage : public WizardPage {
public:
    explicit ProgramGroupPage(SetupWizard& wizard);
    bool initialise() override;
    bool validate() override;

private:
    QLineEdit* groupName_;
    QTreeWidget* tree_;
};

}  // namespace postbox::setup
