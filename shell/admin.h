#pragma once
#include "shell/options.h"

namespace postbox {

// Runs one administration subcommand on the store, through the same store code
// the gateway's dialogs use. Returns the exit code: 0, or 1 with a one-line error.
int runAdmin(const CommandLine& commandLine);

}  // namespace postbox
