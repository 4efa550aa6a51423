#pragma once
// What the desktop gateway tells its user about the servers' ports: where
// each server listens, or that it cannot and why. Each port is tried just
// before the servers start, since a listener reports no more than a failure.

#include <string>
#include <vector>

#include "core/server_context.h"

namespace postbox {

struct ServerListen {
    std::string name;     // "SMTP"
    std::string where;    // "127.0.0.1:2525", "port 2525 of every local address"
    std::string problem;  // why the port cannot be listened on; empty when it can

    // "SMTP server listening on 127.0.0.1:2525", or
    // "SMTP server cannot listen on 127.0.0.1:25: Permission denied".
    std::string line() const;
};

// Tries each server's port once, the socket closed again at once.
std::vector<ServerListen> probeServerPorts(const ServiceOptions& options);

}  // namespace postbox
