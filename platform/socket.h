#pragma once
// POSIX stream sockets for the gateway's servers and its finger client.
// Sends never raise SIGPIPE; connected sockets set TCP_NODELAY.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

enum class AcceptStatus { Accepted, NonePending, Failed };
// Accepts one pending connection as a blocking socket with TCP_NODELAY.
AcceptStatus acceptConnection(const Socket& listener, Socket& connection, int& error);

// Connects to host:port; a dotted IPv4 address is used directly, anything else
// is looked up and its first address used. Gives up after timeout.
std::optional<Socket> connectTo(const std::string& host, std::uint16_t port,
                                std::chrono::milliseconds timeout, int& error);

// Sends every byte, in as few sends as the kernel allows. moreFollows asks the
// kernel to hold a partial segment for the next send. Sets error to errno on failure.
bool sendAll(int fd, const void* data, std::size_t size, int& error, bool moreFollows = false);

// Sets how long a send may block before it fails.
void setSendTimeout(int fd, std::chrono::milliseconds timeout);

// Waits until fd is readable; false when the time ran out. A zero or negative timeout waits forever.
bool waitReadable(int fd, std::chrono::milliseconds timeout);

// Turns SIGPIPE off for the whole process.
void ignoreSigpipe();

}  // namespace postbox
