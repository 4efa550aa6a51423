#pragma once
// BODYSTRUCTURE and BODY of FETCH from a message's cached structure.

#include <string>

#include "protocol/imap/message_structure.h"

namespace postbox::imap {

// BODYSTRUCTURE (extended: with the extension data) or BODY (without).
void appendBodyStructure(std::string& out, const MessageStructure& structure, bool extended);

} // namespace postbox::imap
