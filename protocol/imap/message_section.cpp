// Sections: whole parts, headers (whole or some of their fields), texts and
// MIME headers, following the part numbers through multiparts and into
// message/rfc822 parts.

#include "protocol/imap/message_section.h"

#include <algorithm>

#include "protocol/imap/imap_quote.h"
#include "protocol/imap/mime_header.h"

namespace postbox::imap {

namespace {

// Cuts the bytes a FETCH asks for out of a message, using the offsets its parsed structure holds.
// sectionBytes() finds the part by its numbers and copies the header, body or chosen fields;
// appendBodySection() and appendRfc822() put the response name in front and write the bytes as an
// IMAP string. The structure must have been parsed from the same bytes that are passed as the
// message.
std::string_view range(std::string_view message, std::uint32_t from, std::uint32_t to)
{
    // Both offsets are held within the message and to is never below from, so substr() cannot
    // throw. With 100 bytes, 90 to 120 gives the last 10 and 120 to 130 gives nothing.
    from = std::min<std::uint32_t>(from, static_cast<std::uint32_t>(message.size()));
    to = std::min<std::uint32_t>(std::max(from, to), static_cast<std::uint32_t>(message.size()));
    return message.substr(from, to - from);
}

// The fields named (or all but those, for NOT), in their order in the
// header, then the empty line that ends a header.
std::string headerFields(std::string_view header, const std::vector<std::string>& names, bool exclude)
{
    std::string out;
    HeaderReader reader(header);
    HeaderField field;
    while (reader.next(field)) {
        bool named = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& name) { return equalsNoCase(name, field.name); });
        // For HEADER.FIELDS exclude is false and unnamed fields are skipped; for the NOT form it
        // is true and named ones are.
        if (named == exclude)
            continue;
        out.append(field.bytes);
        // A field cut off by the end of the header gets its line end here, or the empty line below
        // would merely end that field.
        if (field.bytes.back() != '\n')
            out += "\r\n";
    }
    out += "\r\n";
    return out;
}

} // namespace

std::string sectionBytes(const MessageStructure& structure, std::string_view message,
                                        const SectionSpec& section)
{
    using Text = SectionSpec::Text;
    const auto& parts = structure.parts();
    long node = structure.find(section.part);
    if (node < 0)
        return {};
    const BodyPart* part = &parts[static_cast<std::size_t>(node)];
    if (section.text == Text::Full) {
        // Without part numbers the full section includes the message's header; with them it is the
        // part's body alone.
        if (section.part.empty())
            return std::string(message);
        return std::string(range(message, part->bodyStart, part->bodyEnd));
    }
    if (section.text == Text::Mime)
        return std::string(range(message, part->headerStart, part->bodyStart));
    // HEADER and TEXT of a part number are those of the message inside a
    // message/rfc822 part.
    if (!section.part.empty()) {
        if (!part->isMessage())
            return {};
        // The builder appends the inner message directly after its message/rfc822 part, so it is
        // the next index.
        part = &parts[static_cast<std::size_t>(node) + 1];
    }
    std::string_view header = range(message, part->headerStart, part->bodyStart);
    switch (section.text) {
    case Text::Header:
        return std::string(header);
    case Text::HeaderFields:
        return headerFields(header, section.fields, false);
    case Text::HeaderFieldsNot:
        return headerFields(header, section.fields, true);
    case Text::Text:
        return std::string(range(message, part->bodyStart, part->bodyEnd));
    default:
        return {};
    }
}

std::string_view partial(std::string_view bytes, std::uint32_t offset, std::uint32_t length)
{
    // substr() throws for an offset past the end, but it shortens a length that is too long:
    // offset 8, length 5 of 10 bytes gives 2.
    if (offset >= bytes.size())
        return {};
    return bytes.substr(offset, length);
}

void appendBodySection(std::string& out, const FetchBodyItem& item, const MessageStructure& structure,
                       std::string_view message)
{
    out += item.responseName();
    out += ' ';
    std::string bytes = sectionBytes(structure, message, item.section);
    // partial() returns a view into bytes, which must therefore outlive this call.
    appendString(out, item.hasPartial ? partial(bytes, item.partialOffset, item.partialLength) : bytes);
}

void appendRfc822(std::string& out, FetchItem::Kind kind, const MessageStructure& structure,
                  std::string_view message)
{
    SectionSpec section;
    if (kind == FetchItem::Kind::Rfc822Header) {
        out += "RFC822.HEADER ";
        section.text = SectionSpec::Text::Header;
    } else if (kind == FetchItem::Kind::Rfc822Text) {
        out += "RFC822.TEXT ";
        section.text = SectionSpec::Text::Text;
    } else {
        out += "RFC822 ";
    }
    appendString(out, sectionBytes(structure, message, section));
}

} // namespace postbox::imap
