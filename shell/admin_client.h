#pragma once
// The administration subcommands' side of a running gateway's control socket.

#include <optional>
#include <string>

#include "shell/admin_protocol.h"

namespace postbox {

// The control socket of the store at storePath, under the store's real name,
// so that every spelling of the store's path meets the same socket.
std::string controlSocketFor(const std::string& storePath);

// Whether a gateway listens on the socket now. Before anything is sent the
// socket path must not be a link, and the listener (checked with SO_PEERCRED)
// must be root, or this user when this user owns the store (the socket's path
// without ".control"); otherwise false, with the reason in refusal.
bool gatewayAnswers(const std::string& socketPath, std::string* refusal = nullptr);

// Sends the request to the gateway listening on socketPath, checked as above,
// and returns its reply; none (with error set) when no gateway answered as it
// should.
std::optional<AdminReply> askGateway(const std::string& socketPath, const AdminRequest& request, std::string& error);

}  // namespace postbox
