#pragma once
// POSIX stream sockets for the gateway's servers and its finger client.
// Sends never raise SIGPIPE; connected sockets set TCP_NODELAY.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace postbox {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// Binds and listens on a TCP port, non-blocking. An empty address means every
// local address (IPv6 and IPv4 where the host has them). Sets error to errno on failure.
std::optional<Socket> listenOn(const std::string& address, std::uint16_t port, int backlog, int& error);
// The port a bound socket got (for port 0).
std::uint16_t localPort(const Socket& socket);

// NonePending also stands for a failure that belonged to one pending connection
// only (it is gone; the next may be fine). Transient: the process or the system
// lacks descriptors or memory for now. Failed: the listening socket itself failed.
enum class AcceptStatus { Accepted, NonePending, Transient, Failed };
// Accepts one pending connection as a blocking socket with TCP_NODELAY.
AcceptStatus acceptConnection(const Socket& listener, Socket& connection, int& error);

// Every wait below may also end early when interruptFd (when not -1) becomes
// readable; the error is then ECANCELED.

// Connects to host:port; a dotted IPv4 address is used directly, anything else
// is looked up and its first address used. Gives up after timeout.
std::optional<Socket> connectTo(const std::string& host, std::uint16_t port,
                                std::chrono::milliseconds timeout, int& error, int interruptFd = -1);

// Sends every byte, in as few sends as the kernel allows. moreFollows asks the
// kernel to hold a partial segment for the next send. A send that cannot go on
// waits at most the socket's send time limit. Sets error to errno on failure.
bool sendAll(int fd, const void* data, std::size_t size, int& error, bool moreFollows = false,
             int interruptFd = -1);

// Switches a socket between blocking and non-blocking; false when that failed.
bool setBlocking(int fd, bool blocking);

// Sets how long a send may block before it fails.
void setSendTimeout(int fd, std::chrono::milliseconds timeout);
// The socket's send time limit; zero when there is none.
std::chrono::milliseconds sendTimeout(int fd);

enum class WaitResult { Ready, TimedOut, Interrupted };
// Waits until fd is readable (or has failed). A negative timeout waits for ever.
WaitResult waitReadable(int fd, std::chrono::milliseconds timeout, int interruptFd = -1);
// Waits until fd takes more data (or has failed). A negative timeout waits for ever.
WaitResult waitWritable(int fd, std::chrono::milliseconds timeout, int interruptFd = -1);

// Ends a connection so that the last reply reaches the peer: the sending side
// is shut down, then whatever the peer still sends is read and dropped until
// it closes, for at most drainLimit. The caller closes the socket afterwards.
void shutdownAndDrain(int fd, std::chrono::milliseconds drainLimit, int interruptFd = -1);

// The peer of a connection as the log shows it, and whether it is this machine
// (127.0.0.0/8, ::1, an IPv4-mapped loopback address, or a local socket).
struct PeerAddress {
    std::string text;
    bool local = false;
};
PeerAddress peerAddress(int fd);
PeerAddress describeAddress(const ::sockaddr* address, unsigned length);

// Turns SIGPIPE off for the whole process.
void ignoreSigpipe();

}  // namespace postbox
