#include "protocol/listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/server_context.h"
#include "protocol/line_channel.h"
#include "protocol/session_pool.h"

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
constexpr std::chrono::milliseconds kTransientRetry(100);
// How long a session's end waits for its client to take the last reply and close.
constexpr std::chrono::milliseconds kDrainLimit(2000);

// Tells a connection beyond the limit to come back later. The reply fits the
// empty send buffer of a new connection; whatever the client has already sent
// is read first, so that closing does not reset the connection over the reply.
void refuse(Socket& connection, const char* reply)
{
    int error = 0;
    setSendTimeout(connection.fd(), std::chrono::seconds(1));
    sendAll(connection.fd(), reply, std::char_traits<char>::length(reply), error);
    ::shutdown(connection.fd(), SHUT_WR);
    char scratch[4096];
    while (::recv(connection.fd(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

// Whether the connection's peer may be served; the others are answered,
// closed and logged here.
bool admitted(ServerContext& context, const ListenerSpec& spec, Socket& connection, bool implicitTls)
{
    if (spec.allow == nullptr || spec.allow->empty())
        return true;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(connection.fd(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        spec.allow->contains(reinterpret_cast<const sockaddr*>(&peer), length))
        return true;
    const PeerAddress address = describeAddress(reinterpret_cast<const sockaddr*>(&peer), length);
    context.log(std::string(spec.name) + " connection from " + address.text + " refused: not an allowed address");
    if (!implicitTls && spec.deniedReply != nullptr)
        refuse(connection, spec.deniedReply);
    return false;
}

}  // namespace

void runListener(ServerContext& context, const ListenerSpec& spec)
{
    SetOnExit done(spec.doneEvent);
    int error = 0;
    // Port 0: only the TLS port listens.
    auto listener = spec.port == 0 && spec.tlsPort != 0 ? std::optional<Socket>(Socket())
                                                        : listenOn(context.options().listenAddress, spec.port,
                                                                   SOMAXCONN, error);
    if (!listener) {
        context.log(spec.failedLog);
        context.listening.report(false);
        return;
    }
    std::optional<Socket> tlsListener;
    if (spec.tlsPort != 0) {
        tlsListener = listenOn(context.options().listenAddress, spec.tlsPort, SOMAXCONN, error);
        if (!tlsListener)
            context.log(std::string(spec.name) + " over TLS cannot listen on port " + std::to_string(spec.tlsPort) +
                        " (" + socketErrorText(error) + ")");
    }
    context.listening.report(true);
    // Every way out closes the listening sockets first, then waits here for
    // the sessions in progress to end.
    SessionPool sessions(context.options().maxSessions, context.options().maxSessionsPerAddress, spec.quietShare);
    const int abortFd = context.SessionsAbortEvent.fd();

    bool transientLogged = false;
    bool stopped = false;
    while (!stopped) {
        // Wait for a connection or the stop event; a stop is seen at once.
        pollfd fds[3] = {{spec.stopEvent.fd(), POLLIN, 0},
                         {listener->fd(), POLLIN, 0},
                         {tlsListener ? tlsListener->fd() : -1, POLLIN, 0}};
        ::poll(fds, 3, kStopPollMs);
        if (spec.stopEvent.tryConsume())
            break;
        for (int which = 1; which <= 2 && !stopped; ++which) {
            if (!(fds[which].revents & (POLLIN | POLLERR | POLLHUP)))
                continue;
            const bool implicitTls = which == 2;
            Socket connection;
            switch (acceptConnection(implicitTls ? *tlsListener : *listener, connection, error)) {
            case AcceptStatus::Accepted: {
                transientLogged = false;
                if (!admitted(context, spec, connection, implicitTls))
                    break;
                auto serve = [&spec, abortFd, implicitTls](Socket& accepted) {
                    spec.serve(accepted, implicitTls);
                    shutdownAndDrain(accepted.fd(), kDrainLimit, abortFd);
                };
                // Only the address counts, not the port: one client's connections share its limit.
                const std::string address =
                    context.options().maxSessionsPerAddress > 0 ? peerAddress(connection.fd()).text : std::string();
                // Beyond a limit a TLS client could not read a plain reply: it is only closed.
                if (sessions.start(connection, serve, address) != SessionPool::Start::Started && !implicitTls)
                    refuse(connection, spec.busyReply);
                break;
            }
            case AcceptStatus::NonePending:
                break;
            case AcceptStatus::Transient:
                // Out of descriptors or memory for now: said once, tried again shortly.
                if (!transientLogged)
                    context.log(std::string(spec.name) + " server cannot take connections for now (" +
                                socketErrorText(error) + "); trying again");
                transientLogged = true;
                stopped = spec.stopEvent.wait(kTransientRetry);
                break;
            case AcceptStatus::Failed:
                listener->close();
                if (tlsListener)
                    tlsListener->close();
                context.log(spec.criticalLog);
                return;  // the sessions in progress end before the done event is set
            }
        }
    }
    listener->close();  // no connection is taken from now on
    if (tlsListener)
        tlsListener->close();
}

}  // namespace postbox
