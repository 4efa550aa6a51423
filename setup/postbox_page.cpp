/*
 * Collects the name and password of the first postbox. The two fields are only a view of the
 * wizard's settings: initialise overwrites them with the stored values, and validate sends their
 * bytes through checkPostbox, which stores and judges them.
 */
#include "setup/postbox_page.h"

#include <QLineEdit>

#include "setup/page_checks.h"
#include "setup/setup_wizard.h"

namespace postbox::setup {

PostboxPage::PostboxPage(SetupWizard& wizard) : WizardPage(wizard, "postboxPage", true, 249)
{
    addText(QStringLiteral("Wendmoor Postbox allows you to setup a number of different postboxes in which to "
                           "collect mail.  To get started you need to provide details of a single postbox which "
                           "is used as the default."),
            4, 0, 241, 35);
    addText(QStringLiteral("Enter a name for the postbox below.  This name may be anything you wish but is "
                           "probably best as the name you usually use in your email address.  For example, if "
                           "your email address is fred@bloggs.myprovider.example you might call it fred."),
            4, 36, 241, 35);
    postboxName_ = addEdit("postboxNameEdit", 4, 72, 148);
    addText(QStringLiteral("Enter the password which you will use to access your postbox"), 4, 96, 241, 15);
    password_ = addEdit("passwordEdit", 4, 112, 148);
    // Changes only what is displayed; text() still returns the characters typed, which validate
    // depends on.
    password_->setEchoMode(QLineEdit::Password);
}

bool PostboxPage::initialise()
{
    postboxName_->setText(fieldText(wizard().settings().postboxName));
    password_->setText(fieldText(wizard().settings().password));
    return true;
}

bool PostboxPage::validate()
{
    // The name is judged first. When it is refused, the password typed here is not stored, and the
    // settings keep the earlier one until a later attempt passes the name.
    return passes(checkPostbox(wizard().settings(), fieldBytes(postboxName_->text()),
                               fieldBytes(password_->text())));
}

}  // namespace postbox::setup
