#pragma once
// The accept loop both servers share: listen with a backlog of 5, serve one
// connection at a time, and stop within a second of the stop event while idle.

#include <cstdint>
#include <functional>

#include "platform/event.h"
#include "platform/socket.h"

namespace postbox {

class ServerContext;

struct ListenerSpec {
    std::uint16_t port;
    AutoResetEvent& stopEvent;
    AutoResetEvent& doneEvent;
    const char* failedLog;    // the listening socket cannot be made
    const char* criticalLog;  // accepting fails for another reason than none pending
    std::function<void(Socket&)> serve;
};

inline constexpr int kListenBacklog = 5;

// Runs until the stop event, a listening failure or a critical accept failure;
// the done event is set on every way out.
void runListener(ServerContext& context, const ListenerSpec& spec);

}  // namespace postbox
