#pragma once
// The ETRN request: asks the provider's SMTP server to deliver the mail it
// holds for the office (a domain, "@domain" or "#queue", as "Host Name" is
// typed) to the gateway now.

#include <cstdint>

namespace postbox {

inline constexpr std::uint16_t kSmtpPort = 25;

// Log lines; each is followed by the server ("host:port") and what it said or why it failed.
inline constexpr const char* kLogEtrnAttempt = "Asking for the held mail (ETRN) at ";
inline constexpr const char* kLogEtrnAccepted = "ETRN accepted by ";
inline constexpr const char* kLogEtrnRefused = "ETRN refused by ";
inline constexpr const char* kLogEtrnFailed = "ETRN failed at ";

}  // namespace postbox
