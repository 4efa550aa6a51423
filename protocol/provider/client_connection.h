#pragma once
// A connection the gateway makes to a server of the provider's: the socket,
// the transport it is read and written through (plain, then TLS once the
// handshake is made, at once or after STARTTLS/STLS), and one line channel
// over it with the request's timeout and interrupt.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/tls.h"
#include "protocol/line_channel.h"
#include "protocol/transport.h"

namespace postbox {

class ClientConnection {
public:
    // Connects to host:port within timeout; every later wait (a reply, a
    // send, the handshake) also lasts at most timeout and ends at once when
    // interruptFd becomes readable. None, with error saying why in a few
    // words, when the connection cannot be made.
    static std::unique_ptr<ClientConnection> open(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout, int interruptFd,
                                                  std::string& error);

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    const std::string& host() const { return host_; }
    // How long each later wait may last from now on.
    void setTimeout(std::chrono::milliseconds timeout);
    bool encrypted() const { return transport_->encrypted(); }
    Transport& transport() { return *transport_; }
    LineChannel& channel() { return channel_; }

    // The client side of the TLS handshake with host(); from then on every
    // byte goes through TLS, and what was received before it is dropped.
    // False, with reason set, when it fails (the connection is then of no use).
    bool startTls(const std::shared_ptr<TlsContext>& context, std::string& reason);

    // Sends text and a CR LF. False, with error set, when it cannot be sent.
    bool sendLine(std::string_view text, std::string& error);
    // The next line without its CR LF (a bare LF also ends a line). False,
    // with error set (the channel's text: timed out, closed, ...), when none came.
    bool readLine(std::string& line, std::string& error);

private:
    ClientConnection(Socket socket, std::string host, std::chrono::milliseconds timeout, int interruptFd);

    Socket socket_;
    std::string host_;
    std::chrono::milliseconds timeout_;
    int interruptFd_;
    std::unique_ptr<Transport> transport_;
    LineChannel channel_;
};

// Why a connection could not be made, from its errno, as a log line shows it.
std::string connectErrorText(int error);

}  // namespace postbox
