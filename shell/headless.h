#pragma once
#include "shell/options.h"

namespace postbox {

// The exit code when a server cannot listen on a port it was told to serve
// (EX_UNAVAILABLE); the service unit does not restart the gateway for it.
inline constexpr int kExitCannotListen = 69;

// Runs the gateway without a window: every log line goes to standard output;
// SIGUSR1 starts a finger request; SIGTERM or SIGINT shuts down. Returns the exit code.
int runHeadless(const CommandLine& commandLine);

}  // namespace postbox
