/*
 * Carries a session's bytes over a bare socket or a TLS session and reports both in the same
 * terms. The plain side waits with waitReadable and then takes what is there; the TLS side hands
 * the wait to its session and translates the TlsStatus. The two start functions run the handshake
 * first and wrap the session in a TlsTransport once it has succeeded, so a null result means there
 * is no encrypted channel and reason tells why.
 */
#include "protocol/transport.h"

#include <cerrno>
#include <sys/socket.h>

#include "platform/socket.h"

namespace postbox {

std::string socketErrorText(int error)
{
    return "Socket Error :" + std::to_string(error);
}

ReceiveStatus PlainTransport::receive(char* data, std::size_t size, std::chrono::milliseconds wait, int interruptFd,
                                      std::size_t& received, std::string& error)
{
    // Cleared first, so that a return without data leaves a count of 0.
    received = 0;
    switch (waitReadable(fd(), wait, interruptFd)) {
    case WaitResult::Ready:
        break;
    case WaitResult::TimedOut:
        return ReceiveStatus::TimedOut;
    case WaitResult::Interrupted:
        return ReceiveStatus::Interrupted;
    }
    ssize_t n;
    // A signal may break off recv before any byte is taken, so it is simply repeated. MSG_DONTWAIT
    // keeps it from blocking beyond the wait above when the wakeup brought no data.
    do {
        n = ::recv(fd(), data, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return ReceiveStatus::Again;  // the wait also wakes on errors
    if (n < 0) {
        error = socketErrorText(errno);
        return ReceiveStatus::Failed;
    }
    // On a stream socket 0 means the peer has finished sending. A size of 0 would look the same,
    // so callers must offer room for at least one byte.
    if (n == 0)
        return ReceiveStatus::Closed;
    received = static_cast<std::size_t>(n);
    return ReceiveStatus::Data;
}

bool PlainTransport::send(const void* data, std::size_t size, bool moreFollows, int interruptFd, std::string& error)
{
    int code = 0;
    if (sendAll(fd(), data, size, code, moreFollows, interruptFd))
        return true;
    error = socketErrorText(code);
    return false;
}

ReceiveStatus TlsTransport::receive(char* data, std::size_t size, std::chrono::milliseconds wait, int interruptFd,
                                    std::size_t& received, std::string& error)
{
    // The session fills received and error itself. Again has no counterpart here, and Failed
    // leaves the switch with error as the session left it.
    switch (session_->receive(data, size, wait, interruptFd, received, error)) {
    case TlsStatus::Data:
        return ReceiveStatus::Data;
    case TlsStatus::Closed:
        return ReceiveStatus::Closed;
    case TlsStatus::TimedOut:
        return ReceiveStatus::TimedOut;
    case TlsStatus::Interrupted:
        return ReceiveStatus::Interrupted;
    case TlsStatus::Failed:
        break;
    }
    return ReceiveStatus::Failed;
}

// The moreFollows hint is unnamed because it is not used for TLS.
bool TlsTransport::send(const void* data, std::size_t size, bool, int interruptFd, std::string& error)
{
    // The socket's send time limit is looked up for this call and passed on as the session's
    // timeout.
    switch (session_->send(static_cast<const char*>(data), size, sendTimeout(fd()), interruptFd, error)) {
    case TlsStatus::Data:
        return true;
    case TlsStatus::TimedOut:
        // Outcomes without an errno of their own borrow a fitting one, so the log text has the
        // same form as for a plain socket; on Linux EPIPE gives "Socket Error :32".
        error = socketErrorText(EAGAIN);
        return false;
    case TlsStatus::Interrupted:
        error = socketErrorText(ECANCELED);
        return false;
    case TlsStatus::Closed:
        error = socketErrorText(EPIPE);
        return false;
    case TlsStatus::Failed:
        break;
    }
    return false;
}

std::unique_ptr<Transport> startTls(const std::shared_ptr<TlsContext>& context, int fd,
                                    std::chrono::milliseconds timeout, int interruptFd, std::string& reason)
{
    auto session = std::make_unique<TlsSession>(context, fd);
    // On failure the session is destroyed on return, and the caller is left with fd and the
    // reason.
    if (!session->accept(timeout, interruptFd, reason))
        return nullptr;
    return std::make_unique<TlsTransport>(std::move(session), fd);
}

std::unique_ptr<Transport> startClientTls(const std::shared_ptr<TlsContext>& context, int fd,
                                          const std::string& serverName, std::chrono::milliseconds timeout,
                                          int interruptFd, std::string& reason)
{
    auto session = std::make_unique<TlsSession>(context, fd);
    // Here this side opens the handshake, and serverName goes along because the client checks whom
    // it has reached.
    if (!session->connect(serverName, timeout, interruptFd, reason))
        return nullptr;
    return std::make_unique<TlsTransport>(std::move(session), fd);
}

}  // namespace postbox
