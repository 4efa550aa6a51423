#pragma once
// The command line of setup.

#include <optional>
#include <string>

namespace postbox::setup {

struct SetupCommandLine {
    bool help = false;
    std::string unattendedFile;  // empty: run the wizard
    std::string storePath;       // the store to write, absolute
    // The store the gateway's launcher names: set when the store was chosen
    // with --store or $POSTBOX_STORE, empty for the gateway's own default.
    std::string launcherStore;
};

// Parses argv; on a bad argument returns none and sets error.
std::optional<SetupCommandLine> parseSetupCommandLine(int argc, char** argv, std::string& error);

extern const char* const kSetupUsage;

}  // namespace postbox::setup
