// Response strings: quoted where the grammar lets them be, literals otherwise.

#include "protocol/imap/imap_quote.h"

namespace postbox::imap {

namespace {

// Bytes 0x21 to 0x7e pass, except the specials listed in the switch. The parameter is unsigned so
// that bytes above 0x7f compare as large values and not as negative ones.
bool isAtomChar(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7f)
        return false;
    switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
        return false;
    default:
        return true;
    }
}

// "]" is the one byte that may stand in a bare astring but not in an atom: appendAString writes
// a]b as it is, while isAtom refuses it.
bool isAStringChar(unsigned char c)
{
    return isAtomChar(c) || c == ']';
}

} // namespace

bool quotable(std::string_view text)
{
    if (text.size() > kMaxQuoted)
        return false;
    // The unsigned loop variable matters: as a signed char, a byte of 8-bit text would be negative
    // and slip past the 0x80 test.
    for (unsigned char c : text)
        if (c == 0 || c == '\r' || c == '\n' || c >= 0x80)
            return false;
    return true;
}

void appendString(std::string& out, std::string_view text)
{
    if (!quotable(text)) {
        out += '{';
        // The count is of the raw bytes, since a literal carries the text without escapes.
        out += std::to_string(text.size());
        out += "}\r\n";
        out.append(text);
        return;
    }
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

void appendNString(std::string& out, const std::optional<std::string_view>& text)
{
    if (text)
        appendString(out, *text);
    else
        out += "NIL";
}

void appendAString(std::string& out, std::string_view text)
{
    // Empty text needs its quotes, as a bare nothing would vanish from the response.
    bool atom = !text.empty() && text.size() <= kMaxQuoted;
    for (unsigned char c : text)
        atom = atom && isAStringChar(c);
    if (atom && text.size() == 3) {
        // NIL written bare would read back as nothing.
        std::string upper(text);
        for (char& c : upper)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        atom = upper != "NIL";
    }
    if (atom)
        out.append(text);
    else
        appendString(out, text);
}

void appendFlagList(std::string& out, const std::vector<std::string>& flags)
{
    out += '(';
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (i)
            out += ' ';
        out += flags[i];
    }
    out += ')';
}

std::string quotedString(std::string_view text)
{
    std::string out;
    appendString(out, text);
    return out;
}

bool isAtom(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!isAtomChar(c))
            return false;
    return true;
}

bool isFlag(std::string_view text)
{
    // One backslash at most is taken off, so a lone "\" leaves an empty text, which isAtom
    // refuses, and "\*" fails on its star.
    if (!text.empty() && text.front() == '\\')
        text.remove_prefix(1);
    return isAtom(text);
}

} // namespace postbox::imap
