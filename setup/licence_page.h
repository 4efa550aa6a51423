#pragma once
#include "setup/wizard_page.h"

class QPlainTextEdit;
class QPushButton;

namespace postbox::setup {

// Page 2: the licence agreement, which the user must accept to go on.
class LicencePage : public WizardPage {
public:
    explicit LicencePage(SetupWizard& wizard);

    // Reads "license.tx_" from the current folder; false (after its message)
    // when it cannot be read.
    bool initialise() override;
    bool validate() override;

private:
    void accept();

    QPlainTextEdit* text_;
    QPushButton* acceptButton_;
    QPushButton* doNotAcceptButton_;
    bool accepted_ = false;
};

}  // namespace postbox::setup
