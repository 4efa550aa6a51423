/*
 * Turns administration requests, replies and notices into flat byte strings and back. The encoders
 * append name and value netstrings through putField; the request and reply decoders split them
 * again through fields, whose views point into the caller's bytes, and copy what they keep into
 * owned strings. A notice comes off a buffer still being filled, so takeAdminNotice reads just two
 * netstrings and leaves the rest. The last functions derive the control socket's path and check
 * its length.
 */
#include "shell/admin_protocol.h"

#include <charconv>
#include <sys/un.h>
#include <utility>

namespace postbox {

namespace {

// Field names: each field is a name netstring followed by a value netstring.
constexpr std::string_view kSubcommand = "subcommand";
constexpr std::string_view kArgument = "argument";
constexpr std::string_view kFullName = "full-name";
constexpr std::string_view kEmail = "email";
constexpr std::string_view kPassword = "password";
constexpr std::string_view kCaFile = "ca";
constexpr std::string_view kFingerprint = "fingerprint";
constexpr std::string_view kPostbox = "postbox";
constexpr std::string_view kStatus = "status";
constexpr std::string_view kOut = "out";
constexpr std::string_view kErr = "err";
constexpr std::string_view kNotice = "notice";

// The length counts bytes, so the text may itself hold colons, commas or NULs: "email" becomes
// "5:email," and an empty text "0:,".
void putNetstring(std::string& out, std::string_view text)
{
    out += std::to_string(text.size());
    out += ':';
    out += text;
    out += ',';
}

void putField(std::string& out, std::string_view name, std::string_view value)
{
    putNetstring(out, name);
    putNetstring(out, value);
}

// Reads one netstring from the front of bytes; none when it is malformed.
std::optional<std::string_view> takeNetstring(std::string_view& bytes)
{
    const auto colon = bytes.find(':');
    // At most seven digits may precede the colon: enough for kAdminMessageLimit (1048576), and few
    // enough that length + 1 below cannot overflow.
    if (colon == std::string_view::npos || colon == 0 || colon > 7)
        return std::nullopt;
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + colon, length);
    // from_chars stops at the first non-digit, so the end check refuses a length such as "5x".
    if (ec != std::errc() || end != bytes.data() + colon)
        return std::nullopt;
    // The text and its comma must both be there: in "5:email," the colon is at 1 and six bytes
    // must follow. The size test comes first, so that the comma is not looked up past the end.
    if (bytes.size() - colon - 1 < length + 1 || bytes[colon + 1 + length] != ',')
        return std::nullopt;
    const std::string_view text = bytes.substr(colon + 1, length);
    bytes.remove_prefix(colon + 2 + length);
    return text;
}

// Every name-value pair of a message, in order; none when malformed.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> fields(std::string_view bytes)
{
    if (bytes.size() > kAdminMessageLimit)
        return std::nullopt;
    std::vector<std::pair<std::string_view, std::string_view>> all;
    while (!bytes.empty()) {
        auto name = takeNetstring(bytes);
        if (!name)
            return std::nullopt;
        auto value = takeNetstring(bytes);
        if (!value)
            return std::nullopt;
        all.emplace_back(*name, *value);
    }
    return all;
}

}  // namespace

std::string encodeAdminRequest(const AdminRequest& request)
{
    std::string out;
    putField(out, kSubcommand, request.subcommand);
    for (const auto& argument : request.arguments)
        putField(out, kArgument, argument);
    if (request.fullName)
        putField(out, kFullName, *request.fullName);
    if (request.email)
        putField(out, kEmail, *request.email);
    if (request.password)
        putField(out, kPassword, *request.password);
    if (request.caFile)
        putField(out, kCaFile, *request.caFile);
    if (request.fingerprint)
        putField(out, kFingerprint, *request.fingerprint);
    if (request.postbox)
        putField(out, kPostbox, *request.postbox);
    return out;
}

std::optional<AdminRequest> decodeAdminRequest(std::string_view bytes)
{
    auto all = fields(bytes);
    // The subcommand must come first; the loop below does not accept its name, so a second one is
    // refused.
    if (!all || all->empty() || all->front().first != kSubcommand)
        return std::nullopt;
    AdminRequest request;
    request.subcommand = all->front().second;
    // Arguments add up in order; for an optional field sent twice the last value wins. An absent
    // field stays unset, distinct from one sent empty.
    for (auto it = all->begin() + 1; it != all->end(); ++it) {
        const auto& [name, value] = *it;
        if (name == kArgument)
            request.arguments.emplace_back(value);
        else if (name == kFullName)
            request.fullName = std::string(value);
        else if (name == kEmail)
            request.email = std::string(value);
        else if (name == kPassword)
            request.password = std::string(value);
        else if (name == kCaFile)
            request.caFile = std::string(value);
        else if (name == kFingerprint)
            request.fingerprint = std::string(value);
        else if (name == kPostbox)
            request.postbox = std::string(value);
        else
            return std::nullopt;
    }
    return request;
}

std::string encodeAdminReply(const AdminReply& reply)
{
    std::string out;
    putField(out, kStatus, std::to_string(reply.status));
    putField(out, kOut, reply.out);
    putField(out, kErr, reply.err);
    return out;
}

std::optional<AdminReply> decodeAdminReply(std::string_view bytes)
{
    auto all = fields(bytes);
    // Exactly these three fields in this order, as encodeAdminReply writes them; out and err are
    // sent even when empty.
    if (!all || all->size() != 3 || (*all)[0].first != kStatus || (*all)[1].first != kOut ||
        (*all)[2].first != kErr)
        return std::nullopt;
    AdminReply reply;
    const auto status = (*all)[0].second;
    auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), reply.status);
    // The whole value must be a number in int's range; an empty value or trailing bytes refuse the
    // reply.
    if (ec != std::errc() || end != status.data() + status.size())
        return std::nullopt;
    reply.out = (*all)[1].second;
    reply.err = (*all)[2].second;
    return reply;
}

std::string encodeAdminNotice(std::string_view text)
{
    std::string out;
    putField(out, kNotice, text);
    return out;
}

std::optional<std::string> takeAdminNotice(std::string& bytes)
{
    std::string_view rest = bytes;
    const auto name = takeNetstring(rest);
    if (!name || *name != kNotice)
        return std::nullopt;
    const auto value = takeNetstring(rest);
    if (!value)
        return std::nullopt;
    // The value is a view into bytes, so it is copied before erase moves what it points at.
    std::string text(*value);
    bytes.erase(0, bytes.size() - rest.size());
    return text;
}

std::string controlSocketPath(const std::string& storePath)
{
    return storePath + ".control";
}

std::size_t controlSocketPathLimit()
{
    // One byte less than sun_path, for the terminating NUL that AdminServer copies along with the
    // path.
    return sizeof(sockaddr_un::sun_path) - 1;
}

std::string controlSocketPathProblem(const std::string& socketPath)
{
    if (socketPath.size() <= controlSocketPathLimit())
        return {};
    return "the control socket path " + socketPath + " is too long (" + std::to_string(socketPath.size()) +
           " bytes, a socket path holds at most " + std::to_string(controlSocketPathLimit()) +
           "); use a store with a shorter path";
}

}  // namespace postbox
