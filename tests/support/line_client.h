#pragma once
// A plain TCP client for the tests' SMTP and POP3 dialogues on 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/socket.h"

namespace postbox::testing {

class LineClient {
public:
    LineClient() = default;
    explicit LineClient(std::uint16_t port);

    // Connects, trying again while nothing listens yet, and reads the greeting
    // line; empty when the server never answered.
    std::string connect(std::uint16_t port, std::chrono::milliseconds within = std::chrono::seconds(20));

    bool connected() const { return socket_.valid(); }
    bool send(const std::string& bytes);
    // The next line without its CR LF; none when the peer closed or the time ran out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends a command line and returns the reply line.
    std::optional<std::string> command(const std::string& line);

private:
    Socket socket_;
    std::string buffer_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();
// Two distinct such ports, both held until both are known.
std::pair<std::uint16_t, std::uint16_t> twoFreePorts();

// Delivers one message by SMTP; the reply to its data ("250 OK" when it was taken).
std::string deliverMail(std::uint16_t port, const std::string& from, const std::string& to,
                        const std::string& body = "Subject: test\r\n\r\nhello\r\n");

}  // namespace postbox::testing
