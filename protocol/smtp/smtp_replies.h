#pragma once
#include <cstddef>

// The SMTP receiver's replies and log lines, exactly as the peers and the log see them.

namespace postbox::smtp {

inline constexpr const char* kGreeting = "220 WENDMOOR Simple Mail Transfer Service Ready\r\n";
inline constexpr const char* kHelo = "250 WENDMOOR Simple Mail Transfer Service\r\n";
inline constexpr const char* kMailFormat = "Mail from %s OK\r\n";
inline constexpr const char* kRcptFormat = "User %s known here\r\n";
inline constexpr const char* kVrfyFormat = "%s @host\r\n";
inline constexpr const char* kOk = "250 OK\r\n";
inline constexpr const char* kNoHelp = "500 No Help Available\r\n";
inline constexpr const char* kQuit = "221 OK\r\n";
inline constexpr const char* kTurn = "502 Sender Role not accepted\r\n";
inline constexpr const char* kUnknown = "500 Command not understood\r\n";
inline constexpr const char* kReadyForData = "354 Ready to receive data\r\n";
// A temporary code: the sender keeps the message and tries again later.
inline constexpr const char* kLocalError = "451 Error on local file system\r\n";
inline constexpr const char* kTooManyRecipients = "452 Too many recipients\r\n";
inline constexpr const char* kNoStorage = "452 Insufficient system storage\r\n";
inline constexpr const char* kTooLarge = "552 Message too large\r\n";
inline constexpr const char* kLineTooLong = "500 Line too long\r\n";
inline constexpr const char* kSyntaxError = "500 Syntax error\r\n";
inline constexpr const char* kBusy = "421 Too many connections, try again later\r\n";
inline constexpr const char* kClosing = "421 Service closing\r\n";

// EHLO: the first line's text, then one line per extension ("250-" on every
// line but the last, which has "250 ").
inline constexpr const char* kEhloGreeting = "WENDMOOR Simple Mail Transfer Service";
inline constexpr const char* kExtPipelining = "PIPELINING";
inline constexpr const char* kExt8BitMime = "8BITMIME";
inline constexpr const char* kExtSize = "SIZE ";  // followed by the size limit (0: none)
inline constexpr const char* kExtStartTls = "STARTTLS";
inline constexpr const char* kParameterSyntax = "501 Syntax error in parameters\r\n";
inline constexpr const char* kParameterUnknown = "555 Parameters not recognized\r\n";
inline constexpr const char* kReadyForTls = "220 Ready to start TLS\r\n";
inline constexpr const char* kStartTlsSyntax = "501 Syntax error (no parameters allowed)\r\n";
inline constexpr const char* kTlsActive = "503 TLS already active\r\n";
inline constexpr const char* kBadSequence = "503 Bad sequence of commands\r\n";

inline constexpr const char* kLogConnection = "Connection made by SMTP Server";
// To a client outside --smtp-allow, before the connection is closed.
inline constexpr const char* kAccessDenied = "554 Access denied\r\n";
inline constexpr const char* kLogSocketsFailed = "Failed to create sockets.  SMTP thread closing down.";
inline constexpr const char* kLogCritical = "Critical sockert error.  SMTP thread closing down.";
inline constexpr const char* kLogSessionError = "An error occured while receiving mail.  Mail refused";
inline constexpr const char* kLogRefused = "Mail refused: ";
inline constexpr const char* kLogTimedOut = "SMTP session timed out";
inline constexpr const char* kLogLineTooLong = "Command line too long.  Connection closed";
// Followed by the reason.
inline constexpr const char* kLogTlsUnavailable = "SMTP over TLS is off: ";

inline constexpr const char* kEndOfData = "\r\n.\r\n";

// Skip counts: the lengths of "MAIL FROM:", "RCPT TO:" and "VRFY ".
inline constexpr std::size_t kMailSkip = 10;
inline constexpr std::size_t kRcptSkip = 8;
inline constexpr std::size_t kVrfySkip = 5;

inline constexpr std::size_t kMaxRecipients = 1000;
// As Postfix's line_length_limit: one sender or recipient cannot bloat an index.
inline constexpr std::size_t kMaxCommandLine = 2048;
// Queued replies past this size go out even while more commands wait.
inline constexpr std::size_t kMaxQueuedReplies = 16 * 1024;

}  // namespace postbox::smtp
