#pragma once
// The IMAP server's fixed replies and log lines.

#include <chrono>
#include <cstddef>

namespace postbox::imap {

inline constexpr const char* kGreeting = "* OK [CAPABILITY %s] WENDMOOR IMAP Server Ready\r\n";
inline constexpr const char* kBusy = "* BYE Too many connections, try again later\r\n";
inline constexpr const char* kBye = "* BYE Logging out\r\n";
inline constexpr const char* kByeShutdown = "* BYE Server shutting down\r\n";
inline constexpr const char* kByeTimeout = "* BYE Autologout; idle for too long\r\n";
inline constexpr const char* kByeTooLong = "* BYE Command line too long\r\n";
inline constexpr const char* kByeLocalError = "* BYE Internal server error\r\n";
inline constexpr const char* kByeLoginFailures = "* BYE Too many failed logins\r\n";

// The capabilities before and after login; STARTTLS and LOGINDISABLED are added as they apply.
inline constexpr const char* kCapabilityBase = "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE NAMESPACE UNSELECT";
inline constexpr const char* kCapabilityLogin = " AUTH=PLAIN";
inline constexpr const char* kCapabilityAuthenticated =
    " UIDPLUS MOVE SPECIAL-USE LIST-EXTENDED LIST-STATUS ESEARCH CONDSTORE QRESYNC";

// Tagged texts, after the tag and "OK "/"NO "/"BAD ".
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kLoginDone = "[CAPABILITY %s] Logged in";
inline constexpr const char* kLoginFailed = "[AUTHENTICATIONFAILED] Invalid credentials";
inline constexpr const char* kLoginDisabled = "[PRIVACYREQUIRED] Use STARTTLS first";
inline constexpr const char* kBeginTls = "Begin TLS negotiation now";
inline constexpr const char* kTlsActive = "TLS already active";
inline constexpr const char* kNoTls = "TLS is not available";
inline constexpr const char* kUnknownCommand = "Command unknown or not allowed now";
inline constexpr const char* kSyntax = "Syntax error in arguments";
inline constexpr const char* kNoSuchFolder = "[NONEXISTENT] No such folder";
inline constexpr const char* kFolderExists = "[ALREADYEXISTS] Folder exists";
inline constexpr const char* kFolderRefused = "[CANNOT] Not allowed for this folder";
inline constexpr const char* kReadOnly = "[READ-ONLY] Folder opened read-only";
inline constexpr const char* kReadWrite = "[READ-WRITE] Folder selected";
inline constexpr const char* kStoreFailed = "[SERVERBUG] The store could not be changed";
inline constexpr const char* kInsufficientStorage = "[OVERQUOTA] Insufficient system storage";
inline constexpr const char* kExpungeIssued = "[EXPUNGEISSUED] Some of the messages no longer exist";
inline constexpr const char* kUnreadable = "[SERVERBUG] Some messages could not be read";
inline constexpr const char* kInvalidFolderName = "[CANNOT] Invalid folder name";
inline constexpr const char* kFolderInUse = "[INUSE] Folder is selected";
inline constexpr const char* kTryCreate = "[TRYCREATE] No such folder";
inline constexpr const char* kFolderReadOnly = "[READ-ONLY] Folder is read-only";
inline constexpr const char* kNoMessages = "No matching messages";
inline constexpr const char* kAppendFailed = "[SERVERBUG] The message could not be stored";
inline constexpr const char* kInvalidSequence = "Invalid message sequence number";
inline constexpr const char* kCancelled = "Authentication cancelled";
inline constexpr const char* kInvalidDate = "Invalid date-time";
inline constexpr const char* kExpectedDone = "Expected DONE";
inline constexpr const char* kUnsupportedMechanism = "[CANNOT] Unsupported authentication mechanism";
inline constexpr const char* kInvalidSaslPlain = "Invalid SASL PLAIN response";
inline constexpr const char* kFoldersUnavailable = "[UNAVAILABLE] The postbox's folders cannot be opened";
inline constexpr const char* kIdleStart = "+ idling\r\n";
inline constexpr const char* kContinue = "+ Ready for literal data\r\n";
inline constexpr const char* kAuthContinue = "+ \r\n";

inline constexpr const char* kLogConnection = "Connection made by IMAP Mail Client";
inline constexpr const char* kLogSocketsFailed = "Failed to create sockets.  IMAP thread closing down.";
inline constexpr const char* kLogCritical = "Critical sockert error.  IMAP thread closing down.";
inline constexpr const char* kLogSessionError = "An error occured in an IMAP session";
inline constexpr const char* kLogTimedOut = "IMAP session timed out";
inline constexpr const char* kLogLineTooLong = "IMAP command too long.  Connection closed";
inline constexpr const char* kLogTlsUnavailable = "IMAP over TLS is off: ";
inline constexpr const char* kLogStateFailed = "IMAP folders could not be opened for postbox ";

inline constexpr int kMaxLoginFailures = 3;
inline constexpr std::size_t kMaxCommandSize = 64 * 1024;  // a command apart from its literals
// How long a session waits for its next command: RFC 3501's autologout of at least 30 minutes.
inline constexpr std::chrono::minutes kAutologout{31};
// How long a reply may wait for a client that takes none of it (a send blocked
// on a full socket): as long as a silent client is waited for, so that no
// reader is cut off sooner for reading slowly than for saying nothing. It
// counts only while a send is blocked, never while a session waits in IDLE.
inline constexpr std::chrono::minutes kSendStall = kAutologout;

}  // namespace postbox::imap
