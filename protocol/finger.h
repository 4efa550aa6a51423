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

}  // namespace postbox
