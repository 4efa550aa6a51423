/*
 * Turns the configured certificate and key into a TLS context that sessions share, and moves a
 * running session's connection and line channel over to it.
 */
#include "protocol/server_tls.h"

#include <algorithm>

#include "core/server_context.h"
#include "protocol/connection.h"
#include "protocol/line_channel.h"

namespace postbox {

std::shared_ptr<TlsContext> serverTlsContext(ServerContext& context, const char* logPrefix)
{
    const ServiceOptions& options = context.options();
    if (options.tlsCertFile.empty())
        return nullptr;
    std::string error;
    auto tls = TlsContext::load(options.tlsCertFile, options.tlsKeyFile, error);
    if (!tls)
        context.log(logPrefix + error);
    return tls;
}

bool startSessionTls(Connection& connection, LineChannel& channel, ServerContext& context,
                     std::chrono::milliseconds timeout)
{
    std::string reason;
    // With a timeout of 300 s and a handshake limit of 30 s, the handshake gets 30 s.
    if (!connection.startTls(std::min(timeout, context.options().handshakeTimeout), context.SessionsStopEvent.fd(),
                             reason)) {
        context.log(kLogTlsFailed + reason);
        return false;
    }
    // Attaching after the handshake makes the channel read from the transport the connection has
    // now.
    return channel.attach(connection.transport());
}

std::chrono::milliseconds firstCommandTimeout(const ServerContext& context, std::chrono::milliseconds commandTimeout)
{
    return std::min(commandTimeout, context.options().handshakeTimeout);
}

}  // namespace postbox
