#include "protocol/provider/finger.h"

#include <arpa/inet.h>

#include <cerrno>
#include <system_error>

#include "platform/socket.h"
#include "store/provider_target.h"
#include "protocol/line_channel.h"
#include "core/server_context.h"

namespace postbox {

namespace {

// Why no connection was made: the connection's error, where a name that could
// not be looked up also ends as "no route".
std::string fingerFailureCause(const std::string& host, int error)
{
    if (host.empty())
        return "not a host name or address";
    in_addr numeric{};
    if (error == EHOSTUNREACH && ::inet_pton(AF_INET, host.c_str(), &numeric) != 1)
        return "the name has no address, or no route leads to it";
    return std::generic_category().message(error);
}

}  // namespace

void fingerRequest(ServerContext& context, const std::string& mailServer, const std::string& hostName)
{
    LineChannel channel(4096);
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
        context.log(noSocket ? kLogFingerSocketsFailed : kLogFingerFailed,
                    noSocket ? LogLevel::Error : LogLevel::Warning);
        // The line after it names the server and the cause.
        const std::string where = host.empty() ? mailServer : host + ":" + std::to_string(port);
        const std::string cause = fingerFailureCause(host, error);
        context.log(kLogFingerFailedAt + where + " failed: " + cause, LogLevel::Warning);
        return;
    }
    if (!channel.attach(socket->fd())) {
        context.log(kLogFingerSocketsFailed, LogLevel::Error);
        return;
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
}

}  // namespace postbox
