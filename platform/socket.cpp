/*
 * Wraps TCP sockets: listening, accepting, connecting with a time limit, sending, orderly shutdown
 * and naming the peer. Socket owns its descriptor, while the helpers that take a plain fd leave
 * closing to the caller. The waits go through waitFor, which polls the socket beside an optional
 * interrupt descriptor, so another thread can end a connect, a send or a drain early. Failures
 * come back as status values with an errno number in error, not as exceptions.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <algorithm>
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
    // Self-assignment must not reach close, which would drop the descriptor being kept.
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
    // The reset makes a second close, or the destructor after a close, do nothing.
    fd_ = -1;
}

namespace {

void setNoDelay(int fd)
{
    // Turns off the delay that gathers small writes, so short replies leave at once. The result is
    // ignored, since failure costs only speed.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::optional<Socket> bindAndListen(const sockaddr* addr, socklen_t len, int family, int backlog, int& error)
{
    // The listener is non-blocking, so acceptConnection can report NonePending instead of hanging
    // when the queue is empty.
    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
        error = errno;
        return std::nullopt;
    }
    // Lets a restarted process bind while connections of the previous one still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        int zero = 0;  // accept IPv4 too
        ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(s.fd(), addr, len) != 0 || ::listen(s.fd(), backlog) != 0) {
        // Copied before the return, because the destructor of s closes the socket and may change
        // errno.
        error = errno;
        return std::nullopt;
    }
    return s;
}

}  // namespace

bool setBlocking(int fd, bool blocking)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    // Changes only the one bit, so that other status flags of the descriptor survive.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

std::optional<Socket> listenOn(const std::string& address, std::uint16_t port, int backlog, int& error)
{
    // An empty address means all interfaces: one IPv6 socket that takes IPv4 as well, or plain
    // IPv4 where that cannot be set up.
    if (address.empty()) {
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        any6.sin6_port = htons(port);
        if (auto s = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, backlog, error))
            return s;
        // A port in use is final. Falling back could bind the IPv4 side alone and hide the
        // conflict.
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
    // inet_pton returns 1 only for a literal address of the given family, so IPv6 text falls
    // through to the next try and a host name ends in EINVAL.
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
    // After listening on port 0 this tells which port the kernel picked. The storage type has room
    // for either family; 0 means the query failed.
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
        // On Linux the new socket does not inherit O_NONBLOCK from the listener, so connections
        // start out blocking.
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The move assignment closes whatever connection held before.
            connection = Socket(fd);
            setNoDelay(fd);
            return AcceptStatus::Accepted;
        }
        switch (errno) {
        case EINTR:
        // Failures of the one connection being taken: it is gone, the next may be fine.
        case ECONNABORTED:
        case ECONNRESET:
        case EPROTO:
        case ENETDOWN:
        case ENETUNREACH:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
        case EPERM:
        case ETIMEDOUT:
            continue;
        case EAGAIN:
            return AcceptStatus::NonePending;
        // Out of descriptors or memory: the connection may stay queued, so trying again at once
        // could spin. Transient lets the caller pause first.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            error = errno;
            return AcceptStatus::Transient;
        default:
            error = errno;
            return AcceptStatus::Failed;
        }
    }
}

std::optional<Socket> connectTo(const std::string& host, std::uint16_t port,
                                std::chrono::milliseconds timeout, int& error, int interruptFd)
{
    sockaddr_storage target{};
    socklen_t targetLen = 0;
    int family = AF_INET;
    sockaddr_in v4{};
    // A literal IPv4 address skips the resolver. Other text goes to getaddrinfo, of whose results
    // only the first is used; timeout and interruptFd do not cover that lookup.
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
        // The address must be copied out before freeaddrinfo releases the list.
        std::memcpy(&target, found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
        // The lookup was given no service name, so the port is filled in here. It sits in a
        // different structure for each family.
        if (family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(port);
    }

    // Non-blocking, so that connect returns EINPROGRESS and the wait below can be limited and
    // interrupted.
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
        switch (waitWritable(s.fd(), timeout, interruptFd)) {
        case WaitResult::TimedOut:
            error = ETIMEDOUT;
            return std::nullopt;
        case WaitResult::Interrupted:
            error = ECANCELED;
            return std::nullopt;
        case WaitResult::Ready:
            break;
        }
        // A socket turns writable when the connect fails too; SO_ERROR tells the two outcomes
        // apart.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            error = soError;
            return std::nullopt;
        }
    }
    // Only the connect needed non-blocking mode; the caller receives a blocking socket.
    setBlocking(s.fd(), true);
    setNoDelay(s.fd());
    return s;
}

bool sendAll(int fd, const void* data, std::size_t size, int& error, bool moreFollows, int interruptFd)
{
    const char* p = static_cast<const char*>(data);
    // Each send takes what the kernel takes at once; a full send buffer is
    // waited for here, so that the wait can also see the interrupt.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (moreFollows ? MSG_MORE : 0);
    // Looked up only when the send buffer is first full, which spares a system call for sends that
    // fit. The limit holds for each wait, not for the whole transfer: a slow peer that keeps
    // taking data does not run into it.
    std::optional<std::chrono::milliseconds> limit;
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN) {
                error = errno;
                return false;
            }
            if (!limit) {
                const auto timeout = sendTimeout(fd);
                // The kernel uses 0 for no limit, whereas waitFor wants a negative number for
                // that.
                limit = timeout.count() > 0 ? timeout : std::chrono::milliseconds(-1);
            }
            switch (waitWritable(fd, *limit, interruptFd)) {
            case WaitResult::Ready:
                continue;
            case WaitResult::TimedOut:
                error = EAGAIN;  // as a blocking send that ran out of time reports it
                return false;
            case WaitResult::Interrupted:
                error = ECANCELED;
                return false;
            }
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void setSendTimeout(int fd, std::chrono::milliseconds timeout)
{
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs. A timeout of 0 removes the limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::chrono::milliseconds sendTimeout(int fd)
{
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0)
        return std::chrono::milliseconds(0);
    // The reverse sum: 1 s and 500000 µs give 1500 ms. A failed query above returns 0, which
    // sendAll takes as no limit.
    return std::chrono::milliseconds(static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

namespace {

WaitResult waitFor(int fd, short events, std::chrono::milliseconds timeout, int interruptFd)
{
    using Clock = std::chrono::steady_clock;
    // A negative timeout waits without end; the deadline is then never looked at.
    const bool forever = timeout.count() < 0;
    const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {interruptFd, POLLIN, 0}};
        int ms = -1;
        if (!forever) {
            // Rounded up, so that 0.4 ms left polls for 1 ms rather than spinning with 0. The
            // clamp keeps the value within int: 1 << 30 ms is about 12 days, and a longer wait
            // goes round again.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
        }
        int rc = ::poll(p, interruptFd >= 0 ? 2 : 1, ms);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Ready;  // let the following call report the failure
        }
        // Checked first, so the interrupt wins when the socket is ready as well.
        if (rc > 0 && interruptFd >= 0 && (p[1].revents & POLLIN))
            return WaitResult::Interrupted;
        // Error and hang-up events also count as ready; the caller's next operation on the socket
        // then reports them.
        if (rc > 0)
            return WaitResult::Ready;
        // A poll that timed out ends the wait only if the real deadline has passed, not just the
        // clamped slice.
        if (!forever && Clock::now() >= deadline)
            return WaitResult::TimedOut;
    }
}

}  // namespace

WaitResult waitReadable(int fd, std::chrono::milliseconds timeout, int interruptFd)
{
    return waitFor(fd, POLLIN, timeout, interruptFd);
}

WaitResult waitWritable(int fd, std::chrono::milliseconds timeout, int interruptFd)
{
    return waitFor(fd, POLLOUT, timeout, interruptFd);
}

void shutdownAndDrain(int fd, std::chrono::milliseconds drainLimit, int interruptFd)
{
    // Sends the end of the stream but keeps receiving. Closing with unread input can make TCP send
    // a reset, which may destroy replies the peer has not yet read, so input is read and thrown
    // away first.
    if (::shutdown(fd, SHUT_WR) != 0)
        return;  // never connected, or already reset: nothing to hand over
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole drain, so a peer that keeps sending cannot prolong it.
    const auto deadline = Clock::now() + drainLimit;
    char scratch[16384];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || waitReadable(fd, left, interruptFd) != WaitResult::Ready)
            return;
        // MSG_DONTWAIT, because the socket may be blocking and readiness can prove false; EAGAIN
        // then just leads back to the wait.
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;  // the peer has closed (or reset): the replies were delivered or are lost anyway
    }
}

PeerAddress describeAddress(const sockaddr* address, unsigned length)
{
    char text[INET6_ADDRSTRLEN] = "";
    // The length is checked before the cast, so a short address is never read past its end.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        // The whole 127 block is loopback: 0x7F000001 shifted right by 24 gives 127. The shift
        // needs host byte order, hence ntohl.
        return {text, (ntohl(v4->sin_addr.s_addr) >> 24) == 127};
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // IPv4 peers of a dual-stack listener arrive in mapped form. The last 4 of the 16 bytes
        // hold the IPv4 address, so such a peer gets the same text and loopback result as on an
        // IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            std::memcpy(&v4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
            return describeAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
        }
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return {text, IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0};
    }
    if (address->sa_family == AF_UNIX)
        return {"local", true};
    return {"unknown", false};
}

PeerAddress peerAddress(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Fails when the socket is not connected, for instance after a reset; the peer then counts as
    // unknown and not local.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return {"unknown", false};
    return describeAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

void ignoreSigpipe()
{
    // Applies to the whole process: writing to a closed connection then fails with EPIPE instead
    // of ending the program. sendAll does not depend on it, as it passes MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace postbox
