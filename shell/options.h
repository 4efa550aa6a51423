#pragma once
// The command line of postbox: how the gateway runs, or which administration
// subcommand runs on the store.

#include <optional>
#include <string>
#include <vector>

#include "core/server_context.h"

namespace postbox {

struct CommandLine {
    enum class Mode { Gateway, Admin, Help, Version } mode = Mode::Gateway;
    bool headless = false;  // --headless: no window even where a display is available
    std::string storeOption;
    ServiceOptions service;
    // Whether --imap-port and --imaps-port were given: a port the store holds
    // is taken only for one the command line does not name.
    bool imapPortGiven = false;
    bool imapsPortGiven = false;
    std::string subcommand;              // Admin: postboxes, add-postbox, ...
    std::vector<std::string> arguments;  // Admin: the subcommand's words
    std::optional<std::string> fullName;  // set-names
    std::optional<std::string> email;     // set-names
    bool create = false;                  // add-postbox: make the store when it does not exist
    bool md5Fingerprint = false;          // tls-fingerprint --md5
    bool providerPassword = false;                   // mail-server, add-provider --password
    std::optional<std::string> providerCa;           // mail-server --ca FILE
    std::optional<std::string> providerFingerprint;  // mail-server --fingerprint SHA256
    std::optional<std::string> targetPostbox;        // add-provider --postbox NAME
};

// Parses argv; on a bad option returns none and sets error to a one-line message.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error);

// The IMAP ports of this run into service: each one the command line names
// stays, else the store's value is taken, else the default stays. Returns the
// log lines for stored values that could not be used.
std::vector<std::string> applyStoredPorts(const CommandLine& commandLine, const StoredPorts& stored,
                                          ServiceOptions& service);

extern const char* const kUsage;

}  // namespace postbox
