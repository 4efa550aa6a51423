#include "protocol/finger.h"

#include <cerrno>

#include "platform/socket.h"
#include "store/provider_target.h"
#include "protocol/line_channel.h"
#include "core/server_context.h"

namespace postbox {

namespace {

// Lets the next request go when this one ends, however it ends.
class IdleOnExit {
public:
    explicit IdleOnExit(AutoResetEvent& event) : event_(event) {}
    ~IdleOnExit() { event_.set(); }
    IdleOnExit(const IdleOnExit&) = delete;
    IdleOnExit& operator=(const IdleOnExit&) = delete;

private:
    AutoResetEvent& event_;
};

}  // namespace

int FingerThread(ServerContext& context)
{
    context.FingerIdleEvent.wait();
    IdleOnExit idle(context.FingerIdleEvent);
    if (context.stopping())
        return 0;  // the gateway is shutting down: a request still waiting has nothing to do

    LineChannel channel(4096);
    const auto [mailServer, hostName] = context.fingerTarget();
    context.log(kLogFingerAttempt);

    std::string host;
    std::uint16_t port = kFingerPort;
    int error = 0;
    std::optional<Socket> socket;
    if (parseMailServer(mailServer, host, port))
        socket = connectTo(host, port, context.options().fingerConnectTimeout, error,
                           context.SessionsAbortEvent.fd());
    if (!socket) {
        const bool noSocket = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
        context.log(noSocket ? kLogFingerSocketsFailed : kLogFingerFailed);
        return 0;
    }
    if (!channel.attach(socket->fd())) {
        context.log(kLogFingerSocketsFailed);
        return 0;
    }
    const std::string query = hostName + "\r\n";
    sendAll(socket->fd(), query.data(), query.size(), error, false, context.SessionsAbortEvent.fd());

    // A request still running when the shutdown grace is over ends there.
    channel.setInterrupt(context.SessionsAbortEvent.fd());
    channel.setTimeout(context.options().fingerReadTimeout);
    channel.setLineLimit(64 * 1024);
    std::string line;
    while (channel.readLine(line, "\r\n"))
        context.log(line);
    return 0;
}

}  // namespace postbox
