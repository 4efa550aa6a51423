#pragma once
// Who a collected message is for and who sent it, read from its header block
// with GMime (folded lines, quoted local parts, comments, groups and encoded
// words are the library's job). The recipients come from the envelope fields
// the provider's server adds, in this order, the first that yields any
// address: X-Original-To, Delivered-To (each occurrence, except the account's
// own address), Envelope-To, X-Envelope-To; without any of them, every
// address of To, Cc, Resent-To and Resent-Cc.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace postbox {

struct HeaderRoute {
    // Addresses as "local@domain" (a quoted local part keeps its quotes), each
    // naming a postbox by postboxNameOf, as an SMTP recipient does.
    std::vector<std::string> recipients;
    // "<address>" from Return-Path, else from the first address of From;
    // empty when neither names one.
    std::string sender;
};

// Routes a header block (the lines before the first empty line, CR LF or LF).
// account is the provider account's name: an address equal to it (or, for a
// name without "@", an address with that local part) is the mailbox itself.
HeaderRoute routeHeaderBlock(std::string_view block, const std::string& account);

// The longest header block read from a mail file.
inline constexpr std::size_t kMaxHeaderBlock = 256 * 1024;

// The header block of a stored mail file (SMTP data: the transparency period
// of a line beginning with "." is taken off). Every field is read, however
// long: one that no longer fits within limit is left out whole, and the
// fields below it still count. Raises FileError.
std::string readHeaderBlock(const std::string& mailFilePath, std::size_t limit = kMaxHeaderBlock);

}  // namespace postbox
