/*
 * Supplies the wizard's starting values and works out, from the effective user and the
 * environment, where files and launchers go. Both folder functions use one data folder lookup, so
 * for an ordinary user the install folder and the program groups share a base. They return an
 * empty string when no base can be found.
 */
#include "setup/setup_defaults.h"

#include <cstdlib>
#include <unistd.h>

namespace postbox::setup {

namespace {

const char* const kInitialMailServer = "mail.provider.example";
const char* const kInitialAccountName = "my_account";
const char* const kInitialPostboxName = "my_name";
const char* const kInitialGroupName = "Wendmoor Postbox";
const char* const kSystemInstallFolder = "/opt/wendmoor/postbox";
// Begins with a slash because it is appended to the data folder.
const char* const kUserInstallFolder = "/wendmoor/postbox";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable gives a null pointer, from which no std::string may be built.
    return value ? value : "";
}

// $XDG_DATA_HOME when it is an absolute path (relative ones are ignored, as
// the base directory rules say), else ~/.local/share; empty without a home.
std::string dataHome()
{
    std::string base = environment("XDG_DATA_HOME");
    if (!base.empty() && base.front() == '/')
        return base;
    const std::string home = environment("HOME");
    return home.empty() ? std::string() : home + "/.local/share";
}

}  // namespace

SetupSettings initialSetupSettings()
{
    SetupSettings settings;
    settings.mailServer = kInitialMailServer;
    settings.accountName = kInitialAccountName;
    settings.postboxName = kInitialPostboxName;
    settings.installFolder = defaultInstallFolder();
    settings.groupName = kInitialGroupName;
    return settings;
}

std::string defaultInstallFolder()
{
    // Only the install folder treats root specially; programsFolder still uses root's own data
    // folder.
    if (::geteuid() == 0)
        return kSystemInstallFolder;
    const std::string base = dataHome();
    return base.empty() ? std::string() : base + kUserInstallFolder;
}

std::string programsFolder()
{
    const std::string base = dataHome();
    return base.empty() ? std::string() : base + "/applications";
}

}  // namespace postbox::setup
