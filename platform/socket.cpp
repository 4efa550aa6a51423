#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace postbox {

Socket::~Socket()
{
    close();
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Socket::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

void setNoDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool setBlocking(int fd, bool blocking)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

std::optional<Socket> bindAndListen(const sockaddr* addr, socklen_t len, int family, int backlog, int& error)
{
    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
        error = errno;
        return std::nullopt;
    }
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        int zero = 0;  // accept IPv4 too
        ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(s.fd(), addr, len) != 0 || ::listen(s.fd(), backlog) != 0) {
        error = errno;
        return std::nullopt;
    }
    return s;
}

}  // namespace

std::optional<Socket> listenOn(const std::string& address, std::uint16_t port, int backlog, int& error)
{
    if (address.empty()) {
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        any6.sin6_port = htons(port);
        if (auto s = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, backlog, error))
            return s;
        if (error == EADDRINUSE)
            return std::nullopt;
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_addr.s_addr = htonl(INADDR_ANY);
        any4.sin_port = htons(port);
        return bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, AF_INET, backlog, error);
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1)
        return bindAndListen(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET, backlog, error);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1)
        return bindAndListen(reinterpret_cast<sockaddr*>(&v6), sizeof v6, AF_INET6, backlog, error);
    error = EINVAL;
    return std::nullopt;
}

std::uint16_t localPort(const Socket& socket)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

AcceptStatus acceptConnection(const Socket& listener, Socket& connection, int& error)
{
    for (;;) {
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            connection = Socket(fd);
            setNoDelay(fd);
            return AcceptStatus::Accepted;
        }
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
            return AcceptStatus::NonePending;
        default:
            error = errno;
            return AcceptStatus::Failed;
        }
    }
}

std::optional<Socket> connectTo(const std::string& host, std::uint16_t port,
                                std::chrono::milliseconds timeout, int& error)
{
    sockaddr_storage target{};
    socklen_t targetLen = 0;
    int family = AF_INET;
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&target, &v4, sizeof v4);
        targetLen = sizeof v4;
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = AF_UNSPEC;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            error = EHOSTUNREACH;
            return std::nullopt;
        }
        family = found->ai_family;
        targetLen = found->ai_addrlen;
        std::memcpy(&target, found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
        if (family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(port);
    }

    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
        error = errno;
        return std::nullopt;
    }
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&target), targetLen) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            return std::nullopt;
        }
        pollfd p{s.fd(), POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            error = ETIMEDOUT;
            return std::nullopt;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &len);
        if (rc < 0 || soError != 0) {
            error = rc < 0 ? errno : soError;
            return std::nullopt;
        }
    }
    setBlocking(s.fd(), true);
    setNoDelay(s.fd());
    return s;
}

bool sendAll(int fd, const void* data, std::size_t size, int& error, bool moreFollows)
{
    const char* p = static_cast<const char*>(data);
    const int flags = MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void setSendTimeout(int fd, std::chrono::milliseconds timeout)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool waitReadable(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    const int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
    for (;;) {
        int rc = ::poll(&p, 1, ms);
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return true;  // let the following receive report the failure
    }
}

void ignoreSigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace postbox
