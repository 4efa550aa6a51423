#pragma once
// A blocking line client on 127.0.0.1 for the window tests: connects (retrying
// while the server is not yet listening), sends command lines and reads the
// replies, every step bounded by a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace postbox::testing {

class LineClient {
public:
    LineClient() = default;
    ~LineClient() { close(); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // Connects and reads the greeting line; empty when the server never answered.
    std::string connect(std::uint16_t port, std::chrono::milliseconds within = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                timeval timeout{30, 0};
                ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                return readLine().value_or(std::string());
            }
            close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not listening yet
        }
        return {};
    }

    bool send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One line without its CR LF; none when the connection ended or went silent.
    std::optional<std::string> readLine()
    {
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends the line with CR LF and reads one reply line.
    std::string command(const std::string& line)
    {
        if (!send(line + "\r\n"))
            return {};
        return readLine().value_or(std::string());
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Delivers one message by SMTP; the final reply ("250 OK" when it was taken).
inline std::string deliverMail(std::uint16_t port, const std::string& from, const std::string& to,
                               const std::string& body = "Subject: test\r\n\r\nhello\r\n")
{
    LineClient client;
    if (client.connect(port).empty())
        return {};
    client.command("HELO tester");
    client.command("MAIL FROM:<" + from + ">");
    client.command("RCPT TO:<" + to + ">");
    client.command("DATA");
    client.send(body + ".\r\n");
    std::string reply = client.readLine().value_or(std::string());
    client.command("QUIT");
    return reply;
}

// Two distinct free ports on 127.0.0.1, both held until both are known.
inline std::pair<std::uint16_t, std::uint16_t> twoFreePorts()
{
    int fds[2];
    std::uint16_t ports[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &size);
        ports[i] = ntohs(address.sin_port);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return {ports[0], ports[1]};
}

}  // namespace postbox::testing
