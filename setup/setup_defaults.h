#pragma once
// The values the wizard starts with, and where things go on Linux.

#include <string>

#include "setup/setup_settings.h"

namespace postbox::setup {

// The initial values of every field (groupFolder empty).
SetupSettings initialSetupSettings();

// The default install folder: /opt/wendmoor/postbox for root, otherwise
// $XDG_DATA_HOME/wendmoor/postbox (~/.local/share/wendmoor/postbox when unset),
// empty without a home folder.
std::string defaultInstallFolder();

// The folder the launchers' program groups live in: $XDG_DATA_HOME/applications,
// ~/.local/share/applications when unset; empty when neither can be had.
std::string programsFolder();

}  // namespace postbox::setup
