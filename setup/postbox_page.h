#pragma once
#include "setup/wizard_page.h"

namespace postbox::setup {

// Page 4: name and password of the default postbox.
class PostboxPage : public WizardPage {
public:
    explicit PostboxPage(SetupWizard& wizard);
    bool initialise() override;
    bool validate() override;

private:
    QLineEdit* postboxName_;
    QLineEdit* password_;
};

}  // namespace postbox::setup
