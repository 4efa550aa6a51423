/*
 * Collects the provider's server and the account name, with the wizard's settings as the state
 * shared between pages. initialise fills the fields from the settings, and validate writes them
 * back through checkMailServer before putting the stored server to a second test.
 */
#include "setup/mail_server_page.h"

#include <QLineEdit>

#include "setup/page_checks.h"
#include "setup/setup_wizard.h"
#include "store/provider_target.h"

namespace postbox::setup {

MailServerPage::MailServerPage(SetupWizard& wizard) : WizardPage(wizard, "mailServerPage", true)
{
    addText(QStringLiteral("Enter the address of your Access Providers SMTP Server.\n"
                           "For example:  mail.myprovider.example"),
            4, 0, 242, 23);
    mailServer_ = addEdit("mailServerEdit", 4, 24, 148);
    addText(QStringLiteral("Enter your account name at the above server.  Your account name is usually the first "
                           "word in your email address following the @ symbol.  For example, if your email "
                           "address is fred@bloggs.myprovider.example your account name is bloggs."),
            4, 44, 242, 39);
    accountName_ = addEdit("accountNameEdit", 4, 84, 148);
}

bool MailServerPage::initialise()
{
    mailServer_->setText(fieldText(wizard().settings().mailServer));
    accountName_->setText(fieldText(wizard().settings().accountName));
    return true;
}

bool MailServerPage::validate()
{
    // Checking also stores: with a new server and an empty account name the page is refused, yet
    // the settings already hold the new server.
    if (!passes(checkMailServer(wizard().settings(), fieldBytes(mailServer_->text()),
                                fieldBytes(accountName_->text()))))
        return false;
    // A URL for ETRN or a collection must be one the gateway can use.
    const std::string problem = mailServerProblem(wizard().settings().mailServer);
    // The server is taken from the settings, so this test has to follow checkMailServer, which has
    // just put it there. An empty string means it is usable.
    if (problem.empty())
        return true;
    wizard().showMessage(problem);
    mailServer_->setFocus();
    return false;
}

}  // namespace postbox::setup
