/*
 * Builds the header text that goes in front of a stored message. smtpTraceFields returns its two
 * fields as one string, while writeCollectedTrace builds the field for collected mail and writes
 * it to the file itself. Names and addresses from outside pass through fieldWord and the sender
 * through returnPath before they are joined. The host name is inserted as given, so callers should
 * pass one fit for a header, as traceHostName returns.
 */
#include "protocol/trace_fields.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/server_context.h"
#include "platform/file.h"
#include "store/provider_target.h"

namespace postbox {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A client's word in a header field: control bytes, blanks and the bytes that
// would end a comment or the field's clauses become '?', so that what a
// client names can never add a field or a clause of its own.
std::string fieldWord(const std::string& text)
{
    std::string word;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unsafe = byte <= 0x20 || byte >= 0x7F || c == '(' || c == ')' || c == ';' || c == '\\';
        word += unsafe ? '?' : c;
    }
    return word;
}

// The first word of a HELO or EHLO argument.
std::string helloWord(const std::string& argument)
{
    const std::size_t start = argument.find_first_not_of(' ');
    if (start == std::string::npos)
        return {};
    // With no further blank, find gives npos; the count is then still larger than the rest, and
    // substr stops at the end.
    return argument.substr(start, argument.find(' ', start) - start);
}

// The reverse path as Return-Path holds it: in angle brackets, without a source route.
std::string returnPath(const std::string& sender)
{
    // A sender that is empty or all blanks gives npos here; min turns it into the size, so path is
    // empty and the result is "<>".
    std::string path = sender.substr(std::min(sender.size(), sender.find_first_not_of(' ')));
    if (!path.empty() && path.front() == '<') {
        const std::size_t close = path.find('>');
        // For "<fred@x>" close is 7, and the 6 characters from index 1 are "fred@x". Without a
        // closing bracket the rest is taken.
        path = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    if (!path.empty() && path.front() == '@') {
        const std::size_t colon = path.find(':');
        // "@a,@b:fred@x" becomes "fred@x"; a route without a colon names no mailbox and leaves
        // "<>".
        path = colon == std::string::npos ? std::string() : path.substr(colon + 1);
    }
    std::string safe;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Replacing CR and LF keeps the sender on one header line. Unlike fieldWord, this lets
        // blanks and bytes from 0x80 up through.
        safe += byte < 0x20 || byte == 0x7F || c == '<' || c == '>' ? '?' : c;
    }
    return "<" + safe + ">";
}

std::string addressLiteral(const std::string& address)
{
    // Only an IPv6 address contains colons, and its literal needs the "IPv6:" tag.
    if (address.find(':') != std::string::npos)
        return "[IPv6:" + address + "]";
    return "[" + address + "]";
}

}  // namespace

std::string traceDate(std::time_t when)
{
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr)
        return {};
    // tm_gmtoff is in seconds. The sign is split off before dividing into hours and minutes:
    // -12600 gives offset -210, minutes 210 and "-0330", and half an hour west still prints
    // "-0030".
    const long offset = local.tm_gmtoff / 60;
    const long minutes = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                  local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::string traceHostName()
{
    // One byte is held back from gethostname, so the zeroed buffer stays terminated even if the
    // name fills it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return fieldWord(name);
}

std::string smtpTraceFields(const SmtpTrace& trace, const std::string& hostName)
{
    std::string hello = fieldWord(helloWord(trace.helloName));
    if (hello.empty())
        hello = "unknown";
    // TLS is tested first, so an encrypted session is ESMTPS whatever its greeting was.
    const char* with = trace.encrypted ? "ESMTPS" : trace.extended ? "ESMTP" : "SMTP";
    // The tab after CR LF makes the "by" line a continuation of Received rather than a new field.
    return "Return-Path: " + returnPath(trace.sender) + "\r\n" + "Received: from " + hello + " (" +
           addressLiteral(fieldWord(trace.clientAddress)) + ")\r\n\tby " + hostName + " with " + with + "; " +
           traceDate(trace.when) + "\r\n";
}

std::string collectedTraceField(const ProviderTarget& target, const std::string& hostName, std::time_t when)
{
    const char* with = target.kind == ProviderTarget::Kind::Imap ? "IMAP" : "POP3";
    return "Received: from " + fieldWord(target.host) + "\r\n\tby " + hostName + " with " + with + "; " +
           traceDate(when) + "\r\n";
}

void writeCollectedTrace(File& file, const ServerContext& context, const ProviderTarget& target) noexcept
{
    if (!context.options().traceFields)
        return;
    try {
        // The field lands at the file's current position, so this has to run before the message's
        // bytes are written.
        file.write(collectedTraceField(target, traceHostName(), std::time(nullptr)));
    } catch (const std::exception&) {
        // The message's own writes meet the same trouble and report it.
    }
}

}  // namespace postbox
