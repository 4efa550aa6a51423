#pragma once
// What each page checks when the user leaves it with Next, shared by the
// wizard and the unattended install. Each reads its fields into the settings
// unchanged (no trimming: spaces count as filled in), in order, and stops at
// the first failing check; a field is stored even when its check then fails.
// Each returns that check's message, or nullptr when the page may be left.

#include <string>
#include <vector>

#include "setup/setup_settings.h"

namespace postbox::setup {

const char* checkLicence(bool accepted);
// The account name is not read when the mail server is missing.
const char* checkMailServer(SetupSettings& settings, const std::string& mailServer, const std::string& accountName);
// The password is not read when the name is refused; an empty password passes.
// The name must be usable as a store key and a file name.
const char* checkPostbox(SetupSettings& settings, const std::string& postboxName, const std::string& password);
// The folder must be given as an absolute path: it becomes the launcher's
// working folder and part of the postbox's index path. Slashes at its end are dropped.
const char* checkInstallFolder(SetupSettings& settings, const std::string& installFolder);
// Computes and tests groupFolder (see resolveGroupFolder).
const char* checkProgramGroup(SetupSettings& settings, const std::string& groupName,
                              const std::string& programsFolder, const std::vector<std::string>& selection);

}  // namespace postbox::setup
