/*
 * Reads the arguments into one structure and settles which store the installation writes. Options
 * are gathered first, and the store path is resolved after the loop, when it is known whether
 * --store was given. A bad argument ends parsing at once with an error text and no result.
 */
#include "setup/setup_command_line.h"

#include <cstdlib>
#include <filesystem>

#include "platform/store_location.h"

namespace postbox::setup {

const char* const kSetupUsage =
    "usage: setup [--store FILE]                   install with the wizard\n"
    "       setup --unattended FILE [--store FILE] install without a window\n"
    "\n"
    "Run it from the installation medium's folder.\n"
    "  --store FILE        configuration store to write (default $POSTBOX_STORE, else\n"
    "                      $XDG_CONFIG_HOME/wendmoor-postbox/store.sqlite)\n"
    "  --unattended FILE   name=value lines: mailServer, accountName, postboxName,\n"
    "                      password, installFolder, groupName, and optionally\n"
    "                      programsSubFolder (a folder below Programs, e.g. Office/Mail)\n"
    "  --help\n";

std::optional<SetupCommandLine> parseSetupCommandLine(int argc, char** argv, std::string& error)
{
    SetupCommandLine cl;
    std::string storeOption;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help does not end the loop, so a wrong argument after it is still refused.
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
            continue;
        }
        if (arg != "--store" && arg != "--unattended") {
            error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
        // An empty argument counts as missing. Otherwise the next argument is taken whatever it
        // looks like, even with leading dashes, and a repeated option keeps its last value.
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            error = "option " + arg + " needs a file";
            return std::nullopt;
        }
        (arg == "--store" ? storeOption : cl.unattendedFile) = argv[++i];
    }
    // Absolute, so that the launcher names the same store from the install folder.
    cl.storePath = resolveStorePath(storeOption);
    std::error_code noCurrentFolder;
    // On failure the path stays as resolved. Otherwise box.sqlite given in /media/cd becomes
    // /media/cd/box.sqlite.
    if (auto absolute = std::filesystem::absolute(cl.storePath, noCurrentFolder); !noCurrentFolder)
        cl.storePath = absolute.string();
    const char* fromEnvironment = std::getenv("POSTBOX_STORE");
    // The launcher names a store only when the user chose one by option or environment; otherwise
    // launcherStore stays as it was constructed.
    if (!storeOption.empty() || (fromEnvironment && *fromEnvironment))
        cl.launcherStore = cl.storePath;
    return cl;
}

}  // namespace postbox::setup
