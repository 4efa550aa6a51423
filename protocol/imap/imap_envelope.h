#pragma once
// The ENVELOPE of FETCH, from a message's envelope fields: addresses split
// into name, route, mailbox and host, groups marked as IMAP marks them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/imap/message_structure.h"

namespace postbox::imap {

struct EnvelopeAddress {
    std::optional<std::string> name, route, mailbox, host;
};

// An address list field's value as IMAP addresses; a group becomes its start
// (mailbox the group's name, host NIL), its members and its end (all NIL).
std::vector<EnvelopeAddress> parseAddressList(std::string_view value);

// "(date subject from sender reply-to to cc bcc in-reply-to message-id)".
void appendEnvelope(std::string& out, const Envelope& envelope);

} // namespace postbox::imap
