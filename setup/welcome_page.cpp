/*
 * Builds the wizard's opening page from fixed labels alone; with no fields to load or check, it
 * keeps the base class's initialise and validate, which simply return true.
 */
#include "setup/welcome_page.h"

namespace postbox::setup {

WelcomePage::WelcomePage(SetupWizard& wizard) : WizardPage(wizard, "welcomePage", false)
{
    // Positions are dialog units: this label ends at 7 + 34 = 41, just above the next at 44.
    addText(QStringLiteral("Setup will install Wendmoor Postbox onto your computer.  To complete the set-up you "
                           "will require some details of your SMTP Mail Server."),
            5, 7, 240, 34);
    addText(QStringLiteral("You will be given an opportunity to view the licence agreement for this software.  "
                           "Please read this carefully and install the software only if you agree to its terms."),
            5, 44, 240, 30);
    addText(QStringLiteral("Thank you for using Quenmark Software."), 5, 76, 240, 20);
}

}  // namespace postbox::setup
