/*
 * Shows the licence text and keeps the user from going on until it is accepted. initialise loads
 * the text, the Accept button sets accepted_, and validate hands that flag to checkLicence. The
 * other button goes straight to the wizard's endSetup.
 */
#include "setup/licence_page.h"

#include <QPlainTextEdit>
#include <QPushButton>

#include "setup/licence_file.h"
#include "setup/page_checks.h"
#include "setup/setup_wizard.h"

namespace postbox::setup {

LicencePage::LicencePage(SetupWizard& wizard) : WizardPage(wizard, "licencePage", false)
{
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("licenceText"));
    text_->setReadOnly(true);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->setGeometry(units().rect(0, 0, 250, 148));
    acceptButton_ = addButton("acceptButton", QStringLiteral("Accept"), 43, 160);
    doNotAcceptButton_ = addButton("doNotAcceptButton", QStringLiteral("Do Not Accept"), 146, 160);
    connect(acceptButton_, &QPushButton::clicked, this, [this] { accept(); });
    connect(doNotAcceptButton_, &QPushButton::clicked, &wizard, &SetupWizard::endSetup);
}

bool LicencePage::initialise()
{
    const LicenceText licence = readLicence();
    if (licence.failure) {
        wizard().showMessage(licence.failure);
        return false;
    }
    text_->setPlainText(fieldText(licence.text));
    return true;
}

bool LicencePage::validate()
{
    return passes(checkLicence(accepted_));
}

void LicencePage::accept()
{
    // Both buttons go dead, so an acceptance stands: nothing in this class sets accepted_ back to
    // false, and validate finds it again if the page is left a second time.
    acceptButton_->setEnabled(false);
    doNotAcceptButton_->setEnabled(false);
    accepted_ = true;
}

}  // namespace postbox::setup
