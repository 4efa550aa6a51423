/*
 * Blocking line dialogues over one loopback TCP connection. Received bytes gather in a buffer from
 * which readLine cuts one CR LF line at a time, so whatever arrives beyond that line waits for the
 * next call; command is a send followed by one such read. The free functions pick unused ports and
 * play a whole SMTP delivery through a client of their own.
 */
#include "support/line_client.h"

#include <sys/socket.h>
#include <thread>

namespace postbox::testing {

LineClient::LineClient(std::uint16_t port)
{
    int error = 0;
    // One attempt, and the greeting stays unread: the first readLine returns it.
    if (auto socket = connectTo("127.0.0.1", port, std::chrono::seconds(10), error))
        socket_ = std::move(*socket);
}

std::string LineClient::connect(std::uint16_t port, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        int error = 0;
        if (auto socket = connectTo("127.0.0.1", port, std::chrono::seconds(10), error)) {
            socket_ = std::move(*socket);
            // Leftovers of an earlier connection would be taken for this greeting.
            buffer_.clear();
            return readLine().value_or(std::string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not listening yet
    }
    return {};
}

bool LineClient::send(const std::string& bytes)
{
    int error = 0;
    return socket_.valid() && sendAll(socket_.fd(), bytes.data(), bytes.size(), error);
}

std::optional<std::string> LineClient::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the clock, so a line already received is returned even with a timeout
        // of 0.
        if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            // With "+OK\r\n-ERR\r\n" buffered, end is 3 and five bytes go, leaving "-ERR\r\n".
            buffer_.erase(0, end + 2);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time shrinks each round, so bytes trickling in cannot extend the deadline.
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
    auto probe = listenOn("127.0.0.1", 0, 1, error);
    return probe ? localPort(*probe) : 0;
}

std::pair<std::uint16_t, std::uint16_t> twoFreePorts()
{
    int error = 0;
    auto first = listenOn("127.0.0.1", 0, 1, error);
    auto second = listenOn("127.0.0.1", 0, 1, error);
    if (!first || !second)
        return {0, 0};
    return {localPort(*first), localPort(*second)};
}

std::string deliverMail(std::uint16_t port, const std::string& from, const std::string& to, const std::string& body)
{
    LineClient client;
    if (client.connect(port).empty())
        return {};
    client.command("HELO tester");
    client.command("MAIL FROM:<" + from + ">");
    client.command("RCPT TO:<" + to + ">");
    client.command("DATA");
    // The body must end in CR LF, or the dot would not stand on a line of its own.
    client.send(body + ".\r\n");
    std::string reply = client.readLine().value_or(std::string());
    client.command("QUIT");
    return reply;
}

}  // namespace postbox::testing
