#pragma once
#include "setup/wizard_page.h"

namespace postbox::setup {

inline constexpr const char* kBrowseTitle = "Select Installation Destination";

// Page 5: the folder that receives the gateway's files.
class InstallFolderPage : public WizardPage {
public:
    explicit InstallFolderPage(SetupWizard& wizard);
    bool initialise() override;
    bool validate() override;

private:
    void browse();

    QLineEdit* installFolder_;
};

}  // namespace postbox::setup
