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

// STARTTLS, STLS and the TLS ports: the handshake (within the command
// timeout given and the handshake timeout, whichever is shorter), then the session's channel
// reads through TLS. What the client sent before the handshake is dropped,
// never taken as commands. False, logged with the reason, when it failed.
bool startSessionTls(Connection& connection, LineChannel& channel, ServerContext& context,
                     std::chrono::milliseconds timeout);

// How long a new session waits for its client's first command line: a client
// that connects and stays silent holds a session slot no longer than a
// handshake may take.
std::chrono::milliseconds firstCommandTimeout(const ServerContext& context, std::chrono::milliseconds commandTimeout);

// None when the options name no certificate, or (logged as logPrefix and the
// reason) when it cannot be loaded: the server then runs without TLS.
std::shared_ptr<TlsContext> serverTlsContext(ServerContext& context, const char* logPrefix);

}  // namespace postbox
