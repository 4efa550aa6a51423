#pragma once
// The control socket of a running gateway: a Unix socket beside the store
// (mode 0600) on which the administration subcommands reach it. A few
// threads serve connections side by side, each one at a time: it serves only
// the gateway's own user and root (checked with SO_PEERCRED), reads one
// request (whole within a few seconds) and sends one reply.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/socket.h"
#include "shell/admin_protocol.h"

namespace postbox {

class AdminServer {
public:
    using Handler = std::function<AdminReply(const AdminRequest&)>;

    // Listens on socketPath (a stale socket left there by a crash is replaced:
    // the caller holds the store's lock, so no other gateway can be using it).
    // When it cannot, problem() says why and nothing listens.
    AdminServer(std::string socketPath, Handler handler);
    // Stops taking requests (those in progress end first) and removes the socket.
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    bool listening() const { return listener_.fd() >= 0; }
    const std::string& problem() const { return problem_; }

private:
    void run();
    void serve(Socket& connection);

    std::string path_;
    Handler handler_;
    Socket listener_;
    std::string problem_;
    ManualResetEvent stop_;
    std::vector<std::thread> workers_;
};

// Connections served at once; more wait in the backlog.
inline constexpr std::size_t kAdminWorkers = 8;

// The refusal for a peer that is neither the gateway's user nor root.
inline constexpr const char* kAdminPeerRefused =
    "the gateway takes administration only from its own user and root";

}  // namespace postbox
