#pragma once
// One session's connection: the socket, the transport it is read and written
// through (plain at first, TLS once a handshake is made), and the TLS context
// an upgrade would use.

#include <chrono>
#include <memory>
#include <string>

#include "platform/tls.h"
#include "protocol/transport.h"

namespace postbox {

// What a session is told about TLS: the context when the gateway has a
// certificate (none: no TLS at all), and whether the connection came in on a
// port where the handshake comes first.
struct SessionTls {
    std::shared_ptr<TlsContext> context;
    bool implicit = false;
};

class Connection {
public:
    Connection(int fd, std::shared_ptr<TlsContext> tls)
        : fd_(fd), tls_(std::move(tls)), transport_(std::make_unique<PlainTransport>(fd))
    {
    }

    int fd() const { return fd_; }
    Transport& transport() { return *transport_; }
    bool encrypted() const { return transport_->encrypted(); }
    // Whether a client may still ask for TLS on this connection.
    bool tlsOffered() const { return tls_ != nullptr && !encrypted(); }

    // Makes the server side of the handshake; from then on every byte goes
    // through the TLS session. False, with reason set, when it failed (the
    // connection is then of no further use).
    bool startTls(std::chrono::milliseconds timeout, int interruptFd, std::string& reason)
    {
        if (!tlsOffered()) {
            reason = "TLS is not available";
            return false;
        }
        auto upgraded = postbox::startTls(tls_, fd_, timeout, interruptFd, reason);
        if (!upgraded)
            return false;
        transport_ = std::move(upgraded);
        return true;
    }

private:
    int fd_;
    std::shared_ptr<TlsContext> tls_;
    std::unique_ptr<Transport> transport_;
};

}  // namespace postbox
