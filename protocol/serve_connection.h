#pragma once
// One accepted connection served by one session of a protocol. An error that
// escapes the session is logged with the protocol's line and the client gets
// the session's refusal, through its transport, TLS or not.

#include <exception>

#include "core/server_context.h"

namespace postbox {

struct SessionTls;

template <class Session>
void serveConnection(int socket, ServerContext& context, const SessionTls& tls, const char* errorLogLine)
{
    try {
        Session session(socket, context, tls);
        try {
            session.run();
        } catch (const std::exception&) {
            context.log(errorLogLine);
            session.refuseAfterError();
        }
    } catch (const std::exception&) {
        context.log(errorLogLine);  // no memory even for the session or its refusal
    }
}

}  // namespace postbox
