#include "shell/admin_client.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/socket.h"

namespace postbox {

namespace {

// How long the gateway may take to answer: it waits for the store's lock,
// which a delivery or a POP3 step holds only briefly.
constexpr std::chrono::seconds kReplyTimeout(120);

// The store a control socket belongs to: its path without ".control".
std::string storeOfSocket(const std::string& socketPath)
{
    const std::string suffix = controlSocketPath("");
    if (socketPath.size() > suffix.size() && socketPath.compare(socketPath.size() - suffix.size(), suffix.size(), suffix) == 0)
        return socketPath.substr(0, socketPath.size() - suffix.size());
    return socketPath;
}

// Whether the listener may be given a request: root, or this user when this
// user also owns the store; refusal says why not.
bool trustedListener(int fd, const std::string& socketPath, std::string& refusal)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        refusal = "the listener on " + socketPath + " cannot be identified: " + std::strerror(errno);
        return false;
    }
    if (peer.uid == 0)
        return true;
    struct stat store {};
    const std::string storePath = storeOfSocket(socketPath);
    const bool ownsStore = ::stat(storePath.c_str(), &store) == 0 && store.st_uid == peer.uid;
    if (peer.uid == ::getuid() && ownsStore)
        return true;
    refusal = "the listener on " + socketPath + " runs as user " + std::to_string(peer.uid) +
              ", who is neither root nor this user and the owner of the store " + storePath + "; nothing was sent to it";
    return false;
}

// A connection to the gateway on socketPath; none when nobody listens, or
// (with refusal set) when the path is a link or the listener is not trusted.
std::optional<Socket> connectControl(const std::string& socketPath, std::string& refusal)
{
    refusal.clear();
    if (!controlSocketPathProblem(socketPath).empty())
        return std::nullopt;
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        refusal = "the control socket " + socketPath + " is a link, not the gateway's socket; nothing was sent to it";
        return std::nullopt;
    }
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    if (!trustedListener(socket.fd(), socketPath, refusal))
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

bool gatewayAnswers(const std::string& socketPath, std::string* refusal)
{
    std::string why;
    const bool answers = connectControl(socketPath, why).has_value();
    if (refusal)
        *refusal = why;
    return answers;
}

std::optional<AdminReply> askGateway(const std::string& socketPath, const AdminRequest& request, std::string& error)
{
    std::string refusal;
    auto socket = connectControl(socketPath, refusal);
    if (!socket) {
        error = refusal.empty() ? "the gateway does not answer on " + socketPath : refusal;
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
        if (replyBytes.size() > kAdminMessageLimit)
            break;
    }
    auto reply = decodeAdminReply(replyBytes);
    if (!reply)
        error = "the gateway's answer was cut short";
    return reply;
}

}  // namespace postbox
