#pragma once
#include "shell/options.h"

namespace postbox {

// Runs the gateway without a window: every log line goes to standard output;
// SIGUSR1 starts a finger request; SIGTERM or SIGINT shuts down. Returns the exit code.
int runHeadless(const CommandLine& commandLine);

}  // namespace postbox
