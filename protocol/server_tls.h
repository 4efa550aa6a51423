#pragma once
// The TLS context a server hands its sessions, made from the certificate and
// key the options name.

#include <memory>

#include "platform/tls.h"

namespace postbox {

class ServerContext;

// None when the options name no certificate, or (logged as logPrefix and the
// reason) when it cannot be loaded: the server then runs without TLS.
std::shared_ptr<TlsContext> serverTlsContext(ServerContext& context, const char* logPrefix);

}  // namespace postbox
