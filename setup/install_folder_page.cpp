/*
 * Lets the user type or browse for the install folder and carries it between the edit field and
 * the wizard's settings. Entering fills the field from the settings, browsing changes only the
 * field, and validating checks the text before the page may be left.
 */
#include "setup/install_folder_page.h"

#include <QLineEdit>
#include <QPushButton>

#include "setup/folder_picker.h"
#include "setup/install_folder_check.h"
#include "setup/page_checks.h"
#include "setup/setup_messages.h"
#include "setup/setup_wizard.h"

namespace postbox::setup {

InstallFolderPage::InstallFolderPage(SetupWizard& wizard) : WizardPage(wizard, "installFolderPage", false)
{
    addText(QStringLiteral("Enter the folder to which you want to install Wendmoor Postbox.  Press Browse to "
                           "select."),
            5, 0, 240, 30);
    installFolder_ = addEdit("installFolderEdit", 5, 36, 148);
    QPushButton* browseButton = addButton("browseButton", QStringLiteral("Browse..."), 170, 34);
    connect(browseButton, &QPushButton::clicked, this, [this] { browse(); });
}

bool InstallFolderPage::initialise()
{
    installFolder_->setText(fieldText(wizard().settings().installFolder));
    return true;
}

bool InstallFolderPage::validate()
{
    // This check must come first: it is handed the settings with the typed text, and the folder
    // test below reads the folder from those settings.
    if (!passes(checkInstallFolder(wizard().settings(), fieldBytes(installFolder_->text()))))
        return false;
    // A folder that setup could not make is refused here, not at Finish.
    if (const std::string problem = installFolderProblem(wizard().settings().installFolder); !problem.empty()) {
        wizard().showMessage(std::string(messages::kNoInstallFolder) + "\n" + problem);
        return false;
    }
    return true;
}

// A cancelled chooser returns none, and the field keeps its text.
void InstallFolderPage::browse()
{
    // The chosen folder reaches the settings only when Next validates the page.
    if (auto folder = browseForFolder(this, QString::fromLatin1(kBrowseTitle)))
        installFolder_->setText(*folder);
}

}  // namespace postbox::setup
