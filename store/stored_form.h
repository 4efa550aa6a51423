#pragma once
// A message as a mail file keeps it (the SMTP data: CR LF line ends, a period
// doubled at the start of a line, no line end after the last line) and as IMAP
// serves it (the lines as sent, ended by CR LF).

#include <string>
#include <string_view>

namespace postbox {

// The served form: each line's transparency period taken off, and the CR LF
// the mail file leaves out after its last line.
std::string servedFromStored(std::string_view stored);
// The stored form of a message as a client gave it: bare line ends made CR LF,
// a period doubled at each line's start, the last line end left out.
std::string storedFromServed(std::string_view served);

}  // namespace postbox
