#pragma once
// A plain TCP client for the tests' SMTP and POP3 dialogues on 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace postbox::testing {

class LineClient {
public:
    explicit LineClient(std::uint16_t port);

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

}  // namespace postbox::testing
