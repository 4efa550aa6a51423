#pragma once
#include "shell/options.h"

namespace postbox {

// Whether there is a display to show the window on (DISPLAY or WAYLAND_DISPLAY).
bool displayAvailable();

// Runs the gateway with its window and tray icon: every log line also goes to
// standard output; SIGUSR1 starts a finger request; SIGTERM or SIGINT shuts
// down as the menu's "Shutdown" does. Returns the exit code.
int runDesktop(const CommandLine& commandLine, int& argc, char** argv);

}  // namespace postbox
