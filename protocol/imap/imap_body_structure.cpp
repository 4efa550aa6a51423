// Each part written as its kind asks: a multipart as its parts then its
// subtype, text with its line count, message/rfc822 with the envelope and
// structure of the message inside, everything else as a basic part.

#include "protocol/imap/imap_body_structure.h"

#include "protocol/imap/imap_envelope.h"
#include "protocol/imap/imap_quote.h"
#include "protocol/imap/mime_header.h"

namespace postbox::imap {

namespace {

constexpr int kMaxDepth = 80;

constexpr const char* kEmptyMessage =
    " (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0) ";
constexpr const char* kEmptyMessageExtended =
    " (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0 "
    "NIL NIL NIL NIL) ";

void appendParams(std::string& out, const Parameters& params)
{
    if (params.empty()) {
        out += "NIL";
        return;
    }
    out += '(';
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i)
            out += ' ';
        appendString(out, params[i].first);
        out += ' ';
        appendString(out, params[i].second);
    }
    out += ')';
}

void appendOptional(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        appendString(out, *text);
    else
        out += "NIL";
}

void appendDisposition(std::string& out, const BodyPart& p)
{
    if (!p.disposition) {
        out += "NIL";
        return;
    }
    out += '(';
    appendString(out, *p.disposition);
    out += ' ';
    appendParams(out, p.dispositionParams);
    out += ')';
}

// The languages ("en, de") as a list, as other servers write even one.
void appendLanguage(std::string& out, const std::optional<std::string>& language)
{
    if (!language) {
        out += "NIL";
        return;
    }
    std::vector<std::string> tags;
    std::string tag;
    for (char c : *language + ",") {
        if (c == ',') {
            if (!tag.empty())
                tags.push_back(tag);
            tag.clear();
        } else if (c != ' ' && c != '\t') {
            tag += c;
        }
    }
    if (tags.empty()) {
        out += "NIL";
        return;
    }
    out += '(';
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i)
            out += ' ';
        appendString(out, tags[i]);
    }
    out += ')';
}

void appendTail(std::string& out, const BodyPart& p)
{
    out += ' ';
    appendDisposition(out, p);
    out += ' ';
    appendLanguage(out, p.language);
    out += ' ';
    appendOptional(out, p.location);
}

void appendPart(std::string& out, const MessageStructure& s, std::size_t index, bool extended, int depth)
{
    const BodyPart& p = s.parts()[index];
    if (depth > kMaxDepth) {
        // Deeper than any parsed message: a damaged cache entry, not followed.
        out += "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 0 0)";
        return;
    }
    out += '(';
    if (p.isMultipart() && p.childCount > 0) {
        for (long child = static_cast<long>(index) + 1; child != 0;
             child = s.parts()[static_cast<std::size_t>(child)].next)
            appendPart(out, s, static_cast<std::size_t>(child), extended, depth + 1);
        out += ' ';
        appendString(out, p.subtype);
        if (extended) {
            out += ' ';
            appendParams(out, p.params);
            appendTail(out, p);
        }
        out += ')';
        return;
    }
    appendString(out, p.type);
    out += ' ';
    appendString(out, p.subtype);
    out += ' ';
    appendParams(out, p.params);
    out += ' ';
    appendOptional(out, p.id);
    out += ' ';
    appendOptional(out, p.description);
    out += ' ';
    appendString(out, p.encoding ? std::string_view(*p.encoding) : std::string_view("7bit"));
    out += ' ';
    out += std::to_string(p.bodyEnd - p.bodyStart);
    if (p.isMessage()) {
        const BodyPart& inner = s.parts()[index + 1];
        out += ' ';
        appendEnvelope(out, s.envelopeOf(inner));
        out += ' ';
        appendPart(out, s, index + 1, extended, depth + 1);
        out += ' ';
        out += std::to_string(p.lines);
    } else if (equalsNoCase(p.type, "message") && equalsNoCase(p.subtype, "rfc822")) {
        // An encoded message is not looked into, but its kind must still be
        // written with an envelope, a body and a line count.
        out += extended ? kEmptyMessageExtended : kEmptyMessage;
        out += std::to_string(p.lines);
    } else if (equalsNoCase(p.type, "text")) {
        out += ' ';
        out += std::to_string(p.lines);
    }
    if (extended) {
        out += ' ';
        appendOptional(out, p.md5);
        appendTail(out, p);
    }
    out += ')';
}

} // namespace

void appendBodyStructure(std::string& out, const MessageStructure& structure, bool extended)
{
    appendPart(out, structure, 0, extended, 0);
}

} // namespace postbox::imap
