#pragma once
// The bytes of a FETCH body section, cut from the message (as IMAP sends it)
// with the help of its cached structure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/imap/imap_fetch_items.h"
#include "protocol/imap/message_structure.h"

namespace postbox::imap {

// The section's bytes; empty when the message has no such part.
std::string sectionBytes(const MessageStructure& structure, std::string_view message,
                                        const SectionSpec& section);

// The piece <offset.length> of a section: empty past its end.
std::string_view partial(std::string_view bytes, std::uint32_t offset, std::uint32_t length);

} // namespace postbox::imap
