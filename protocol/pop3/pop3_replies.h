#pragma once
// The POP3 server's replies and log lines, exactly as the mail readers and the log see them.

#include <cstddef>

namespace postbox::pop3 {

inline constexpr const char* kGreeting = "+OK WENDMOOR POP3 Server Ready\r\n";
inline constexpr const char* kUserAccepted = "+OK User name accepted\r\n";
inline constexpr const char* kUserUnknown = "-ERR User not known\r\n";
inline constexpr const char* kLockFailed = "-ERR Failed to lock postbox\r\n";
inline constexpr const char* kPasswordNotAccepted = "-ERR Password not accepted\r\n";
inline constexpr const char* kInvalidPassword = "-ERR Invalid Password\r\n";
inline constexpr const char* kPasswordAccepted = "+OK Password accespted\r\n";
inline constexpr const char* kOk = "+OK\r\n";
inline constexpr const char* kUnknown = "-ERR Command not understood\r\n";
inline constexpr const char* kLocalError = "-ERR Error on local file system\r\n";
inline constexpr const char* kLineTooLong = "-ERR Line too long\r\n";
inline constexpr const char* kSyntaxError = "-ERR Syntax error\r\n";
inline constexpr const char* kBusy = "-ERR Too many connections, try again later\r\n";
inline constexpr const char* kClosing = "-ERR Service closing\r\n";  // the goodbye of a shutdown
inline constexpr const char* kUseStls = "-ERR Use STLS first\r\n";
inline constexpr const char* kBeginTls = "+OK Begin TLS negotiation\r\n";
inline constexpr const char* kTlsActive = "-ERR TLS already active\r\n";

// CAPA: the list's first line, its capabilities in this order (STLS while
// TLS can still be started), and its end.
inline constexpr const char* kCapabilities = "+OK Capability list follows\r\n";
inline constexpr const char* kCapabilityBasics = "TOP\r\nUIDL\r\nUSER\r\nRESP-CODES\r\nPIPELINING\r\n";
inline constexpr const char* kCapabilityStls = "STLS\r\n";
inline constexpr const char* kCapabilityImplementation = "IMPLEMENTATION Wendmoor-Postbox\r\n";
inline constexpr const char* kUniqueIds = "+OK\r\n";

inline constexpr const char* kNoSuchMessage = "-ERR Message does not exist\r\n";
inline constexpr const char* kMessageDeleted = "-ERR Message has been deleted\r\n";
inline constexpr const char* kInternalError = "-ERR Internal Error\r\n";
inline constexpr const char* kDeleted = "+OK Message deleted\r\n";
inline constexpr const char* kEndOfList = ".\r\n";
inline constexpr const char* kEndOfMessage = "\r\n.\r\n";

inline constexpr const char* kLogConnection = "Connection made by POP3 Mail Client";
inline constexpr const char* kLogSocketsFailed = "Failed to create sockets.  POP3 thread closing down.";
inline constexpr const char* kLogCritical = "Critical sockert error.  POP3 thread closing down.";
inline constexpr const char* kLogSessionError = "An error occured while sending mail.  Mail refused";
inline constexpr const char* kLogFileError = "Error accessing file ";
inline constexpr const char* kLogTimedOut = "POP3 session timed out";
inline constexpr const char* kLogLineTooLong = "Command line too long.  Connection closed";
inline constexpr const char* kLogFileMissing = "Mail file missing: ";
// An index entry naming no mail file of the mailbox folder (or a link, or no plain file).
inline constexpr const char* kLogNotMailFile = "Not a mail file, left out of the session: ";
// "Deletions not saved for postbox NAME: REASON"
inline constexpr const char* kLogDeletionsNotSaved = "Deletions not saved for postbox ";
// "Login failed for NAME from ADDRESS"
inline constexpr const char* kLogLoginFailed = "Login failed for ";
inline constexpr const char* kLogLoginFailedFrom = " from ";
// "Login refused: postbox NAME has no password"
inline constexpr const char* kLogNoPassword = "Login refused: postbox ";
inline constexpr const char* kLogNoPasswordEnd = " has no password";
// Followed by the reason.
inline constexpr const char* kLogTlsUnavailable = "POP3 over TLS is off: ";

inline constexpr std::size_t kArgumentSkip = 5;  // "USER " and "PASS "
inline constexpr int kMaxLoginFailures = 3;       // then the session ends
inline constexpr std::size_t kMaxCommandLine = 64 * 1024;

}  // namespace postbox::pop3
