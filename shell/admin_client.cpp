#include "shell/admin_client.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/socket.h"

namespace postbox {

namespace {

// How long the gateway may take to answer: it waits for the store's lock,
// which a delivery or a POP3 step holds only briefly.
constexpr std::chrono::seconds kReplyTimeout(120);

std::optional<Socket> connectControl(const std::string& socketPath)
{
    if (!controlSocketPathProblem(socketPath).empty())
        return std::nullopt;
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    return socket;
}

}  // namespace

std::string controlSocketFor(const std::string& storePath)
{
    char real[PATH_MAX];
    if (::realpath(storePath.c_str(), real) != nullptr)
        return controlSocketPath(real);
    return controlSocketPath(storePath);
}

bool gatewayAnswers(const std::string& socketPath)
{
    return connectControl(socketPath).has_value();
}

std::optional<AdminReply> askGateway(const std::string& socketPath, const AdminRequest& request, std::string& error,
                                     const std::function<void(const std::string&)>& onNotice)
{
    auto socket = connectControl(socketPath);
    if (!socket) {
        error = "the gateway does not answer on " + socketPath;
        return std::nullopt;
    }
    const std::string bytes = encodeAdminRequest(request);
    int sendError = 0;
    if (!sendAll(socket->fd(), bytes.data(), bytes.size(), sendError) || ::shutdown(socket->fd(), SHUT_WR) != 0) {
        error = "the gateway did not take the request: " + std::string(std::strerror(sendError ? sendError : errno));
        return std::nullopt;
    }
    std::string replyBytes;
    char buffer[4096];
    for (;;) {
        if (waitReadable(socket->fd(), kReplyTimeout) != WaitResult::Ready) {
            error = "the gateway did not answer in time";
            return std::nullopt;
        }
        const ssize_t got = ::recv(socket->fd(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        replyBytes.append(buffer, static_cast<std::size_t>(got));
        while (auto notice = takeAdminNotice(replyBytes))
            if (onNotice)
                onNotice(*notice);
        if (replyBytes.size() > kAdminMessageLimit)
            break;
    }
    auto reply = decodeAdminReply(replyBytes);
    if (!reply)
        error = "the gateway's answer was cut short";
    return reply;
}

}  // namespace postbox
