#pragma once
// The trace fields the gateway puts on top of a message it stores: for mail
// received by SMTP a "Return-Path:" with the sender and a "Received:" naming
// the client and this machine; for collected mail a "Received:" naming the
// provider and the protocol it was fetched with. Each field ends in CR LF,
// ready to go in front of the stored bytes.

#include <ctime>
#include <string>

namespace postbox {

class File;
class ServerContext;
struct ProviderTarget;

// A date as message header fields write it, in local time with its offset
// from UTC ("Sat, 26 Dec 2026 08:34:23 +0100"); English names whatever the locale.
std::string traceDate(std::time_t when);

// This machine's name, as the "by" part of a Received field names it.
std::string traceHostName();

// What an SMTP session knows of a message when its data begin.
struct SmtpTrace {
    std::string sender;         // the MAIL argument as stored ("<fred@x>", "<>", "fred@x")
    std::string helloName;      // the HELO or EHLO argument; empty when none was given
    std::string clientAddress;  // the client's address as the log shows it
    bool extended = false;      // EHLO rather than HELO
    bool encrypted = false;     // the session runs over TLS
    std::time_t when = 0;
};

// "Return-Path: <sender>" and "Received: from HELO ([ADDRESS]) by HOST with
// ESMTP; DATE" (SMTP after HELO, ESMTPS over TLS), each with its CR LF.
std::string smtpTraceFields(const SmtpTrace& trace, const std::string& hostName);

// "Received: from PROVIDER by HOST with IMAP; DATE" (or POP3), with its CR LF.
std::string collectedTraceField(const ProviderTarget& target, const std::string& hostName, std::time_t when);

// Writes the Received field of a collected message into its new mail file,
// unless the options keep the bytes as received. A failed write is left to
// the writes of the message itself to meet and report.
void writeCollectedTrace(File& file, const ServerContext& context, const ProviderTarget& target) noexcept;

}  // namespace postbox
