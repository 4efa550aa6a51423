#pragma once
#include "setup/wizard_page.h"

namespace postbox::setup {

// Page 3: the provider's mail server and the account name there.
class MailServerPage : public WizardPage {
public:
    explicit MailServerPage(SetupWizard& wizard);
    bool initialise() override;
    bool validate() override;

private:
    QLineEdit* mailServer_;
    QLineEdit* accountName_;
};

}  // namespace postbox::setup
