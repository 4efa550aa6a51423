// setup: the installation wizard of Wendmoor Postbox, or an unattended install.

#include <QApplication>
#include <cstdio>

#include "setup/setup_command_line.h"
#include "setup/setup_wizard.h"
#include "setup/unattended.h"

// The exit status is 2 for a bad command line, 0 after the help text or a completed wizard, and 1
// when the wizard could not start or ended without installing. An unattended run supplies its own.
int main(int argc, char** argv)
{
    using namespace postbox::setup;
    std::string error;
    auto commandLine = parseSetupCommandLine(argc, argv, error);
    if (!commandLine) {
        std::fprintf(stderr, "setup: %s (see setup --help)\n", error.c_str());
        return 2;
    }
    if (commandLine->help) {
        std::fputs(kSetupUsage, stdout);
        return 0;
    }
    if (!commandLine->unattendedFile.empty())
        return runUnattended(commandLine->unattendedFile, commandLine->storePath, commandLine->launcherStore);

    // Needed before the wizard, as Qt widgets require an application object.
    QApplication application(argc, argv);
    SetupWizard wizard(commandLine->storePath, commandLine->launcherStore);
    if (!wizard.initialise())
        return 1;
    wizard.show();
    application.exec();
    return wizard.installed() ? 0 : 1;
}
