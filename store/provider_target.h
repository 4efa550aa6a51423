#pragma once
// What the "Mail Server" setting asks of the provider: a plain host name (with
// an optional ":PORT") is a finger request, as it always was; a URL names an
// ETRN request or a mailbox to collect over IMAP or POP3. Here so that every
// program that writes the setting (the gateway, its subcommands, setup) checks
// it the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace postbox {

struct ProviderTarget {
    enum class Kind { Finger, Etrn, Imap, Pop3 };
    Kind kind = Kind::Finger;
    std::string host;
    std::uint16_t port = 79;
    bool implicitTls = false;   // imaps://, pop3s://: the handshake comes first
    bool plain = false;         // ?tls=none: no TLS (loopback hosts only)
    std::string mailbox = "INBOX";  // IMAP only
    bool keep = false;          // ?keep=yes: messages stay on the provider
    bool routeDefault = false;  // ?route=default: everything to the default postbox
    // ?folders=INBOX,Junk (IMAP only): the folders collected, in their order;
    // empty: the mailbox alone.
    std::vector<std::string> folders;
    bool junkToInbox = false;   // ?junk=inbox: the provider's spam goes into the INBOX too
    bool junkLeave = false;     // ?junk=leave: the provider's spam stays there
};

// Whether a provider folder holds what the provider's filter took for spam,
// by its name (Junk, Spam, as any case).
bool isJunkFolderName(const std::string& folder);

// The folders a collection from target goes through: ?folders= or the mailbox.
std::vector<std::string> collectedFolders(const ProviderTarget& target);

// Whether the setting is written as a URL ("scheme://..."); anything else is
// a host name for finger.
bool isProviderUrl(const std::string& mailServer);

// Parses "Mail Server"; none, with error saying why in one line, when it is
// neither a host name (with an optional ":PORT") nor a URL of a known kind.
std::optional<ProviderTarget> parseProviderTarget(const std::string& mailServer, std::string& error);

// What is wrong with a value about to be written to "Mail Server"; empty when
// it may be written. Host names are taken as typed, as they always were.
std::string mailServerProblem(const std::string& mailServer);

// Whether the target collects mail (and so needs the account's password).
inline bool collects(const ProviderTarget& target)
{
    return target.kind == ProviderTarget::Kind::Imap || target.kind == ProviderTarget::Kind::Pop3;
}

// Splits a finger "Mail Server" into host and port: "host:PORT" names a port,
// anything else uses port 79. False when a port is named but is no valid port number.
bool parseMailServer(const std::string& mailServer, std::string& host, std::uint16_t& port);

}  // namespace postbox
