/*
 * Talks to a server on the loopback address line by line: the constructor connects, send() writes
 * raw bytes, and readLine() cuts lines out of what arrives, keeping any surplus in buffer_ for the
 * next call.
 */
#include "line_client.h"

#include <sys/socket.h>

namespace postbox::testing {

LineClient::LineClient(std::uint16_t port)
{
    int error = 0;
    // If connecting fails, socket_ stays invalid: send() then returns false and readLine() returns
    // none.
    if (auto socket = connectTo("127.0.0.1", port, std::chrono::seconds(10), error))
        socket_ = std::move(*socket);
}

bool LineClient::send(const std::string& bytes)
{
    int error = 0;
    return socket_.valid() && sendAll(socket_.fd(), bytes.data(), bytes.size(), error);
}

std::optional<std::string> LineClient::readLine(std::chrono::milliseconds timeout)
{
    // One deadline covers the whole call, so a peer that trickles single bytes cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!socket_.valid() || left.count() <= 0 || waitReadable(socket_.fd(), left) != WaitResult::Ready)
            return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
        if (got <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> LineClient::command(const std::string& line)
{
    if (!send(line + "\r\n"))
        return std::nullopt;
    return readLine();
}

std::uint16_t freePort()
{
    int error = 0;
    // Port 0 lets the system choose; the number is then read back from the bound socket.
    auto probe = listenOn("127.0.0.1", 0, 1, error);
    return probe ? localPort(*probe) : 0;
}

}  // namespace postbox::testing
