#include "shell/admin_server.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace postbox {

namespace {

// How long a client may take to send its whole request (the subcommand has it
// ready before it connects), and to take the reply.
constexpr std::chrono::seconds kRequestTimeout(5);
constexpr std::chrono::seconds kReplyTimeout(30);
// How long to wait before taking a connection again when descriptors or memory ran out.
constexpr std::chrono::milliseconds kAcceptRetry(100);

// Makes the socket file with mode 0600 from the start: bind takes the mode
// from the umask.
class PrivateUmask {
public:
    PrivateUmask() : saved_(::umask(0177)) {}
    ~PrivateUmask() { ::umask(saved_); }
    PrivateUmask(const PrivateUmask&) = delete;
    PrivateUmask& operator=(const PrivateUmask&) = delete;

private:
    mode_t saved_;
};

bool peerAllowed(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

// Reads the request up to the client's end of sending.
std::optional<std::string> readRequest(int fd, int stopFd)
{
    std::string bytes;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || waitReadable(fd, left, stopFd) != WaitResult::Ready)
            return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > kAdminMessageLimit)
            return std::nullopt;
    }
}

void sendReply(int fd, const AdminReply& reply)
{
    const std::string bytes = encodeAdminReply(reply);
    int error = 0;
    setSendTimeout(fd, kReplyTimeout);
    sendAll(fd, bytes.data(), bytes.size(), error);
}

}  // namespace

AdminServer::AdminServer(std::string socketPath, Handler handler) : path_(std::move(socketPath)), handler_(std::move(handler))
{
    problem_ = controlSocketPathProblem(path_);
    if (!problem_.empty())
        return;
    Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd() < 0) {
        problem_ = std::string("no control socket: ") + std::strerror(errno);
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // Only a socket is replaced; any other file there stays and is reported.
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        ::unlink(path_.c_str());
    int bound = 0;
    {
        PrivateUmask privateMode;
        bound = ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(listener.fd(), 8) != 0) {
        problem_ = "no control socket at " + path_ + ": " + std::strerror(errno);
        return;
    }
    // Every worker takes connections itself: a connection that another one
    // took first leaves the others' accept with nothing, not blocked.
    setBlocking(listener.fd(), false);
    listener_ = std::move(listener);
    for (std::size_t i = 0; i < kAdminWorkers; ++i)
        workers_.emplace_back([this] { run(); });
}

AdminServer::~AdminServer()
{
    if (workers_.empty())
        return;
    stop_.set();
    for (auto& worker : workers_)
        worker.join();
    listener_.close();
    ::unlink(path_.c_str());
}

void AdminServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (stop_.isSet())
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        Socket connection(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.fd() >= 0) {
            setBlocking(connection.fd(), true);
            serve(connection);
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            stop_.wait(kAcceptRetry);  // the connection waits in the backlog meanwhile
        }
    }
}

void AdminServer::serve(Socket& connection)
{
    // Read first, so that a refused client still gets its reply rather than
    // a reset connection.
    auto bytes = readRequest(connection.fd(), stop_.fd());
    if (!bytes)
        return;
    if (!peerAllowed(connection.fd())) {
        sendReply(connection.fd(), AdminReply{1, {}, std::string("postbox: ") + kAdminPeerRefused});
        return;
    }
    auto request = decodeAdminRequest(*bytes);
    if (!request) {
        sendReply(connection.fd(), AdminReply{1, {}, "postbox: the gateway did not understand the request"});
        return;
    }
    sendReply(connection.fd(), handler_(*request));
}

}  // namespace postbox
