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
// "Finger request to mail.example.net:79 failed: Connection refused"
inline constexpr const char* kLogFingerFailedAt = "Finger request to ";

// One finger request to mailServer ("host" or "host:PORT") for the account
// hostName; logs as it goes.
void fingerRequest(ServerContext& context, const std::string& mailServer, const std::string& hostName);

}  // namespace postbox
