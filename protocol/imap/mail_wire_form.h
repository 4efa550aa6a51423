#pragma once
// A mail file holds its message as SMTP data: each line that begins with a
// period has a second one in front, and the last line's CR LF is not stored.
// IMAP has no such transparency: it sends the message itself, each period
// line as the sender wrote it and the last line ended. These are those bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace postbox::imap {

// The message as IMAP sends it, from its mail file's bytes.
std::string wireForm(std::string_view stored);
// Appends the same to out (a file read in one piece goes through here once).
void appendWireForm(std::string& out, std::string_view stored);
// Whether the stored bytes and the message differ by more than the last
// CR LF: only then must the bytes be rewritten before sending.
bool hasTransparencyPeriods(std::string_view stored);

} // namespace postbox::imap
