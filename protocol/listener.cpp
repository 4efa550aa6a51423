#include "protocol/listener.h"

#include <poll.h>

#include "core/server_context.h"

namespace postbox {

namespace {

// Sets the done event when the listener ends, however it ends.
class SetOnExit {
public:
    explicit SetOnExit(AutoResetEvent& event) : event_(event) {}
    ~SetOnExit() { event_.set(); }
    SetOnExit(const SetOnExit&) = delete;
    SetOnExit& operator=(const SetOnExit&) = delete;

private:
    AutoResetEvent& event_;
};

constexpr int kStopPollMs = 1000;

}  // namespace

void runListener(ServerContext& context, const ListenerSpec& spec)
{
    SetOnExit done(spec.doneEvent);
    int error = 0;
    auto listener = listenOn(context.options().listenAddress, spec.port, kListenBacklog, error);
    if (!listener) {
        context.log(spec.failedLog);
        return;
    }
    for (;;) {
        Socket connection;
        switch (acceptConnection(*listener, connection, error)) {
        case AcceptStatus::Accepted:
            spec.serve(connection);
            continue;  // the connection closes here; look for the next one at once
        case AcceptStatus::Failed:
            listener->close();
            context.log(spec.criticalLog);
            return;
        case AcceptStatus::NonePending:
            break;
        }
        // Wait for a connection or the stop event, whichever comes first.
        pollfd fds[2] = {{listener->fd(), POLLIN, 0}, {spec.stopEvent.fd(), POLLIN, 0}};
        ::poll(fds, 2, kStopPollMs);
        if (fds[0].revents & POLLIN)
            continue;  // connections waiting are served before a stop is seen
        if (spec.stopEvent.tryConsume())
            return;
    }
}

}  // namespace postbox
