/*
 * Opens a client connection to a host and exchanges text lines over it, in plain form or, after an
 * upgrade, through TLS on the same socket. Lines go out through the current transport and come in
 * through a channel attached to it, so replacing the transport means attaching the channel again.
 * One timeout and one interrupt descriptor are handed to connecting, the TLS start and the reads.
 * Failures come back as a false or null result with a reason text.
 */
#include "protocol/provider/client_connection.h"

#include <cerrno>
#include <cstring>

namespace postbox {

namespace {

constexpr std::size_t kReplyLineLimit = 64 * 1024;

}  // namespace

std::string connectErrorText(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return "connection refused";
    case ETIMEDOUT:
        return "timed out";
    case ECANCELED:
        return "service closing";
    case EHOSTUNREACH:
        return "host not found or unreachable";
    case ENETUNREACH:
        return "network unreachable";
    default:
        return std::strerror(error);
    }
}

ClientConnection::ClientConnection(Socket socket, std::string host, std::chrono::milliseconds timeout,
                                   int interruptFd)
    : socket_(std::move(socket)),
      host_(std::move(host)),
      timeout_(timeout),
      interruptFd_(interruptFd),
      transport_(std::make_unique<PlainTransport>(socket_.fd()))
{
    setSendTimeout(socket_.fd(), timeout_);
    channel_.setTimeout(timeout_);
    channel_.setInterrupt(interruptFd_);
    channel_.setLineLimit(kReplyLineLimit);
}

std::unique_ptr<ClientConnection> ClientConnection::open(const std::string& host, std::uint16_t port,
                                                         std::chrono::milliseconds timeout, int interruptFd,
                                                         std::string& error)
{
    int code = 0;
    std::optional<Socket> socket = connectTo(host, port, timeout, code, interruptFd);
    if (!socket) {
        error = connectErrorText(code);
        return nullptr;
    }
    std::unique_ptr<ClientConnection> connection(
        new ClientConnection(std::move(*socket), host, timeout, interruptFd));
    // The object exists before the channel is attached, so on failure returning null also destroys
    // the half-made connection.
    if (!connection->channel_.attach(*connection->transport_)) {
        error = connection->channel_.lastError();
        return nullptr;
    }
    return connection;
}

void ClientConnection::setTimeout(std::chrono::milliseconds timeout)
{
    // The stored value matters too: a later startTls passes it on, while the two calls below cover
    // sending and reading.
    timeout_ = timeout;
    setSendTimeout(socket_.fd(), timeout_);
    channel_.setTimeout(timeout_);
}

bool ClientConnection::startTls(const std::shared_ptr<TlsContext>& context, std::string& reason)
{
    if (encrypted()) {
        reason = "TLS is already on";
        return false;
    }
    auto upgraded = startClientTls(context, socket_.fd(), host_, timeout_, interruptFd_, reason);
    if (!upgraded)
        return false;
    // The assignment destroys the plain transport, so the channel must be attached to the new one
    // before the next read. Until here a failure leaves the plain transport in place.
    transport_ = std::move(upgraded);
    if (!channel_.attach(*transport_)) {
        reason = channel_.lastError();
        return false;
    }
    return true;
}

bool ClientConnection::sendLine(std::string_view text, std::string& error)
{
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n");
    return transport_->send(line.data(), line.size(), false, interruptFd_, error);
}

bool ClientConnection::readLine(std::string& line, std::string& error)
{
    if (!channel_.readLine(line, "\n")) {
        error = channel_.lastError();
        return false;
    }
    // Lines are split at the line feed alone, so a bare one ends a line as well; "+OK\r" becomes
    // "+OK", and just one carriage return is dropped.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

}  // namespace postbox
