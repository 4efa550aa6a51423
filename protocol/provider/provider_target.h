#pragma once
// What the "Mail Server" setting asks of the provider, and the account that
// asks: a plain host name is a finger request; a URL names an ETRN request or
// a mailbox to collect over IMAP or POP3.

#include <cstdint>
#include <optional>
#include <string>

#include "store/provider_target.h"

namespace postbox {

class ServerContext;

// The account at the provider: "Host Name", its password (collecting only),
// and how the provider's certificate is trusted besides the system's
// authorities (a CA file, or a pinned SHA-256 fingerprint).
struct ProviderAccount {
    std::string name;
    std::string password;
    std::string caFile;
    std::string fingerprintSha256;
    // Collecting: the URL as the list holds it (its last collection is noted
    // there), and whether it is the first account ("Mail Server").
    std::string mailServer;
    bool first = true;
    // "ACCOUNT at URL" in the log lines of a gateway collecting several
    // accounts; empty for a lone one, whose lines stay as they were.
    std::string label;
    // The collected-ids file in the mailbox folder: each account its own.
    std::string idsFile = "collected-ids.log";
    // The postbox that takes all its mail; empty: the headers' recipients.
    std::string postbox;
    // Whether the session may stay open for new mail (IDLE) with --collect-every.
    bool mayStayOpen = true;
};

// ProviderTarget and parseProviderTarget live in store/provider_target.h,
// where setup and the subcommands reach them too.

// One ETRN request (etrn.cpp); logs as it goes; true when the server took it.
bool etrnRequest(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account);

// One collection from an IMAP or POP3 mailbox (collector.cpp); logs as it
// goes; true when it ran to its end.
bool collectMail(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account);

}  // namespace postbox
