#pragma once
// The accept loop both servers share: listen with a backlog of SOMAXCONN (on
// the plain port, and on the TLS port when there is one), serve
// up to --max-sessions connections at once, each on its own thread, refuse the
// ones beyond with a "too many connections" reply, and stop taking connections
// at once on the stop event.

#include <cstdint>
#include <functional>

#include "platform/address_list.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace postbox {

class ServerContext;

struct ListenerSpec {
    std::uint16_t port;
    std::uint16_t tlsPort;    // where the TLS handshake comes first; 0: none
    AutoResetEvent& stopEvent;
    AutoResetEvent& doneEvent;
    const char* name;         // "SMTP" or "POP3", for the log
    const char* failedLog;    // the listening socket cannot be made
    const char* criticalLog;  // the listening socket itself failed
    const char* busyReply;    // for a connection beyond the session limit
    // Serves one connection; implicitTls when it came in on the TLS port.
    std::function<void(Socket&, bool implicitTls)> serve;
    // Who may connect (none or empty: anyone); the others get deniedReply
    // (only closed on the TLS port), are closed and logged.
    const AddressList* allow = nullptr;
    const char* deniedReply = nullptr;
    // Whether sessions whose client has not spoken yet hold at most half of
    // them (the session calls sessionSpoke at its client's first command).
    bool quietShare = false;
};

// Runs until the stop event, a listening failure or a critical accept failure,
// then waits for the sessions in progress to end; the done event is set on
// every way out.
void runListener(ServerContext& context, const ListenerSpec& spec);

}  // namespace postbox
