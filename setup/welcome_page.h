#pragma once
#include "setup/wizard_page.h"

namespace postbox::setup {

// Page 1: what setup will do.
class WelcomePage : public WizardPage {
public:
    explicit WelcomePage(SetupWizard& wizard);
};

}  // namespace postbox::setup
