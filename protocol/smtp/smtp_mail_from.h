#pragma once
// The argument of MAIL FROM: the sender's path and the parameters a client
// may add after it (SIZE=n, BODY=7BIT or BODY=8BITMIME).

#include <cstdint>
#include <optional>
#include <string>

namespace postbox {

struct MailFrom {
    enum class Status { Ok, BadSyntax, Unknown };
    Status status = Status::Ok;
    // The path as a client without parameters sends it: the argument up to
    // and including the closing angle bracket, or the whole argument when no
    // parameters follow a bracketed path.
    std::string sender;
    std::optional<std::uint64_t> size;  // SIZE=n
};

MailFrom parseMailFrom(const std::string& argument);

}  // namespace postbox
