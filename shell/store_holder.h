#pragma once
// Who holds a store's lock, for a start that cannot have it: a gateway holds
// it for as long as it runs, a subcommand for a moment.

#include <string>

namespace postbox {

struct StoreHolder {
    enum class Kind {
        Unknown,     // no process found holding it
        Gateway,     // postbox running as the gateway (headless or with its window)
        Subcommand,  // postbox running an administration subcommand
        Other,       // another program, such as setup
    };
    Kind kind = Kind::Unknown;
    std::string pid;
    std::string command;  // its command line, arguments joined with spaces

    // "process PID (COMMAND)", or "another process".
    std::string describe() const;
};

// The process holding the flock on the store file, from /proc/locks, and what
// it runs as, read from its command line the way postbox reads its own.
StoreHolder storeHolder(const std::string& storePath);

}  // namespace postbox
