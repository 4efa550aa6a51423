#pragma once
// The finger trigger: asks the provider's mail server to deliver the queued mail.

#include <cstdint>
#include <string>

namespace postbox {

class ServerContext;

inline constexpr std::uint16_t kFingerPort = 79;

inline constexpr const char* kLogFingerSocketsFailed = "Failed to create sockets.  Finger thread aborted.";
inline constexpr const char* kLogFingerAttempt = "Attempting to connect to mail server";
inline constexpr const char* kLogFingerFailed = "Connection failed";

// Thread entry: one finger request, after any request before it has ended.
int FingerThread(ServerContext& context);

// Splits "Mail Server" into host and port: "host:PORT" names a port, anything
// else uses port 79. False when a port is named but is no valid port number.
bool parseMailServer(const std::string& mailServer, std::string& host, std::uint16_t& port);

}  // namespace postbox
