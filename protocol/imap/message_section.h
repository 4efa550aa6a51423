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

// "BODY[section]<offset> " and the section's bytes (its piece for a
// partial) as a string, as a FETCH response carries it.
void appendBodySection(std::string& out, const FetchBodyItem& item, const MessageStructure& structure,
                       std::string_view message);
// RFC822, RFC822.HEADER or RFC822.TEXT with its bytes.
void appendRfc822(std::string& out, FetchItem::Kind kind, const MessageStructure& structure,
                  std::string_view message);

} // namespace postbox::imap
