#pragma once
// What a session reads from and writes to: the connection's socket as it is,
// or a TLS session over it. The line channel and every reply go through one,
// so that plain and encrypted connections run the same session code.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/tls.h"

namespace postbox {

enum class ReceiveStatus {
    Data,         // received is the number of bytes taken (at least one)
    Again,        // woken without data: wait again
    Closed,       // the peer ended the connection
    Failed,       // error says why
    TimedOut,
    Interrupted,  // the interrupt descriptor became readable
};

class Transport {
public:
    explicit Transport(int fd) : fd_(fd) {}
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    int fd() const { return fd_; }
    virtual bool encrypted() const = 0;

    // Waits at most wait (negative: for ever) for bytes, or until interruptFd
    // (when not -1) becomes readable, and takes up to size of them.
    virtual ReceiveStatus receive(char* data, std::size_t size, std::chrono::milliseconds wait, int interruptFd,
                                  std::size_t& received, std::string& error) = 0;
    // Sends every byte; a send that cannot go on waits at most the socket's
    // send time limit. moreFollows: more is sent right after (a hint).
    // On failure error is the text to log.
    virtual bool send(const void* data, std::size_t size, bool moreFollows, int interruptFd,
                      std::string& error) = 0;

private:
    int fd_;
};

// The socket itself; it stays the caller's.
class PlainTransport : public Transport {
public:
    explicit PlainTransport(int fd) : Transport(fd) {}
    bool encrypted() const override { return false; }
    ReceiveStatus receive(char* data, std::size_t size, std::chrono::milliseconds wait, int interruptFd,
                          std::size_t& received, std::string& error) override;
    bool send(const void* data, std::size_t size, bool moreFollows, int interruptFd, std::string& error) override;
};

// A TLS session over the socket, once its handshake is done.
class TlsTransport : public Transport {
public:
    TlsTransport(std::unique_ptr<TlsSession> session, int fd) : Transport(fd), session_(std::move(session)) {}
    bool encrypted() const override { return true; }
    ReceiveStatus receive(char* data, std::size_t size, std::chrono::milliseconds wait, int interruptFd,
                          std::size_t& received, std::string& error) override;
    bool send(const void* data, std::size_t size, bool moreFollows, int interruptFd, std::string& error) override;

private:
    std::unique_ptr<TlsSession> session_;
};

// "Socket Error :%i" for an errno value.
std::string socketErrorText(int error);

// Makes the server side of a TLS handshake on fd within timeout; none, with
// reason set, when it fails.
std::unique_ptr<Transport> startTls(const std::shared_ptr<TlsContext>& context, int fd,
                                    std::chrono::milliseconds timeout, int interruptFd, std::string& reason);

// Makes the client side of a TLS handshake on fd with the server serverName
// (checked as the client context says) within timeout; none, with reason
// set, when it fails or the server's certificate is refused.
std::unique_ptr<Transport> startClientTls(const std::shared_ptr<TlsContext>& context, int fd,
                                          const std::string& serverName, std::chrono::milliseconds timeout,
                                          int interruptFd, std::string& reason);

}  // namespace postbox
