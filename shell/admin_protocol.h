#pragma once
// The exchange on a running gateway's control socket: one request (an
// administration subcommand with its words) and one reply (exit status and
// what the subcommand printed), each a sequence of netstrings
// ("LENGTH:BYTES,") so that any byte of a name or password passes unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postbox {

// The largest request or reply taken; real ones are a few kilobytes.
inline constexpr std::size_t kAdminMessageLimit = 1 << 20;

struct AdminRequest {
    std::string subcommand;
    std::vector<std::string> arguments;
    std::optional<std::string> fullName;  // set-names
    std::optional<std::string> email;     // set-names
    std::optional<std::string> password;  // set-password, mail-server --password: read by the client
    std::optional<std::string> caFile;       // mail-server --ca, as a whole path
    std::optional<std::string> fingerprint;  // mail-server --fingerprint
    std::optional<std::string> postbox = std::nullopt;  // add-provider --postbox
};

struct AdminReply {
    int status = 1;   // the subcommand's exit status
    std::string out;  // what it prints on standard output
    std::string err;  // its one-line message for standard error, if any
};

std::string encodeAdminRequest(const AdminRequest& request);
std::optional<AdminRequest> decodeAdminRequest(std::string_view bytes);
std::string encodeAdminReply(const AdminReply& reply);
std::optional<AdminReply> decodeAdminReply(std::string_view bytes);
// A line for the client's standard error that the gateway sends ahead of its
// reply, while the request waits (for "Maintain Postboxes" to close).
std::string encodeAdminNotice(std::string_view text);
// Takes a whole notice off the front of bytes received so far; none when
// they do not begin with one (yet).
std::optional<std::string> takeAdminNotice(std::string& bytes);

// The socket beside the store through which a running gateway takes them.
std::string controlSocketPath(const std::string& storePath);
// The longest path a Unix socket address holds.
std::size_t controlSocketPathLimit();
// Why a socket path cannot be used, or empty when it can.
std::string controlSocketPathProblem(const std::string& socketPath);

}  // namespace postbox
