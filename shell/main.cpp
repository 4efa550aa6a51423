// postbox: the mail gateway, with its window where a display is available or
// headless, or one administration subcommand.

#include <cstdio>

#include "shell/admin.h"
#include "shell/headless.h"
#include "shell/options.h"
#if POSTBOX_WITH_WINDOW
#include "shell/window/desktop.h"
#endif

int main(int argc, char** argv)
{
    using namespace postbox;
    std::string error;
    auto commandLine = parseCommandLine(argc, argv, error);
    if (!commandLine) {
        std::fprintf(stderr, "postbox: %s (see postbox --help)\n", error.c_str());
        // Exit code 2 marks a bad command line, apart from the 1 that runHeadless returns when the
        // store cannot be opened or saved.
        return 2;
    }
    switch (commandLine->mode) {
    case CommandLine::Mode::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case CommandLine::Mode::Version:
        std::printf("postbox %s\n", POSTBOX_VERSION);
        return 0;
    case CommandLine::Mode::Admin:
        return runAdmin(*commandLine);
    case CommandLine::Mode::Gateway:
        break;
    }
#if POSTBOX_WITH_WINDOW
    // Only gateway mode gets this far, since the other modes have returned. In a build without the
    // window this test is left out and the gateway runs headless in every case.
    if (!commandLine->headless && displayAvailable())
        return runDesktop(*commandLine, argc, argv);
#endif
    return runHeadless(*commandLine);
}
