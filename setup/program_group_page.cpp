/*
 * Lets the user name a program group and choose the folder it goes under. initialise builds the
 * tree from the Programs folder and shows the stored group name; validate passes the name and the
 * selected path to checkProgramGroup, which works out the group's folder and stores it in the
 * settings.
 */
#include "setup/program_group_page.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>

#include "setup/page_checks.h"
#include "setup/programs_tree_style.h"
#include "setup/programs_tree_view.h"
#include "setup/setup_defaults.h"
#include "setup/setup_wizard.h"

namespace postbox::setup {

ProgramGroupPage::ProgramGroupPage(SetupWizard& wizard) : WizardPage(wizard, "programGroupPage", false, 249, 185)
{
    addText(QStringLiteral("Setup will create a new program group in your Start Menu with the name shown below. "
                           "You may change this if you wish.  Leave it blank if you want the Wendmoor files to "
                           "be added to existing program group."),
            5, 4, 240, 31);
    groupName_ = addEdit("groupNameEdit", 5, 36, 96);
    addText(QStringLiteral("By default the Wendmoor Program Group will be shown under 'Programs' in the Start "
                           "menu.  If you wish you may select an alternative folder from the following list."),
            5, 64, 240, 27);
    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("programsTree"));
    tree_->setHeaderHidden(true);
    // Expand buttons, lines, and lines at the root.
    tree_->setRootIsDecorated(true);
    auto* lines = new ProgramsTreeStyle();
    // setStyle does not take ownership of a style, so the tree is made its parent and deletes it.
    lines->setParent(tree_);
    tree_->setStyle(lines);
    tree_->setGeometry(units().rect(5, 92, 245, 92));
}

bool ProgramGroupPage::initialise()
{
    // Adds a root item without clearing anything, so the tree has to be empty at this point.
    fillProgramsTree(*tree_, programsFolder(), folderIcon());
    groupName_->setText(fieldText(wizard().settings().groupName));
    return true;
}

bool ProgramGroupPage::validate()
{
    // The selection goes along as a list of names, for example Office and Mail; an empty list
    // stands for Programs itself.
    return passes(checkProgramGroup(wizard().settings(), fieldBytes(groupName_->text()), programsFolder(),
                                    selectedFolders(*tree_)));
}

}  // namespace postbox::setup
