#pragma once
// What the "Mail Server" setting asks of the provider, and the account that
// asks: a plain host name is a finger request; a URL names an ETRN request or
// a mailbox to collect over IMAP or POP3.

#include <cstdint>
#include <optional>
#include <string>

namespace postbox {

class ServerContext;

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
};

// The account at the provider: "Host Name", its password (collecting only),
// and how the provider's certificate is trusted besides the system's
// authorities (a CA file, or a pinned SHA-256 fingerprint).
struct ProviderAccount {
    std::string name;
    std::string password;
    std::string caFile;
    std::string fingerprintSha256;
};

// Parses "Mail Server"; none, with error saying why in one line, when it is
// neither a host name (with an optional ":PORT") nor a URL of a known kind.
std::optional<ProviderTarget> parseProviderTarget(const std::string& mailServer, std::string& error);

// One ETRN request (etrn.cpp); logs as it goes; true when the server took it.
bool etrnRequest(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account);

// One collection from an IMAP or POP3 mailbox (collector.cpp); logs as it
// goes; true when it ran to its end.
bool collectMail(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account);

}  // namespace postbox
