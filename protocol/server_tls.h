#pragma once
// The TLS context a server hands its sessions, made from the certificate and
// key the options name.

#include <chrono>
#include <memory>

#include "platform/tls.h"

namespace postbox {

class Connection;
class LineChannel;
class ServerContext;

inline constexpr const char* kLogTlsFailed = "TLS handshake failed: ";  // followed by the reason

// STARTTLS, STLS and the TLS ports: the handshake, then the session's channel
// reads through TLS. What the client sent before the handshake is dropped,
// never taken as commands. False, logged with the reason, when it failed.
bool startSessionTls(Connection& connection, LineChannel& channel, ServerContext& context,
                     std::chrono::milliseconds timeout);

// None when the options name no certificate, or (logged as logPrefix and the
// reason) when it cannot be loaded: the server then runs without TLS.
std::shared_ptr<TlsContext> serverTlsContext(ServerContext& context, const char* logPrefix);

}  // namespace postbox
