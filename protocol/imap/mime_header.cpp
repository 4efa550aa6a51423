// Header fields and MIME parameters, read leniently: mail in the wild breaks
// every rule, and a message must still be listed and fetched.

#include "protocol/imap/mime_header.h"

namespace postbox::imap {

namespace {

// Finds where a header ends, cuts it into fields and takes structured values apart. headerEnd
// gives the bounds, HeaderReader::next hands out fields as views into the caller's text, which
// must stay alive, and parseMediaValue and firstToken read a value through the small helpers here.
// Those helpers share a position passed by reference, each starting where the one before it
// stopped. Malformed fields and parameters are passed over rather than reported.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return isBlank(c) || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Skips blanks and (nested) comments.
void skipCfws(std::string_view text, std::size_t& at)
{
    // Line ends count as blanks, so a value that is still folded can be parsed as it stands.
    while (at < text.size()) {
        if (isSpace(text[at])) {
            ++at;
        } else if (text[at] == '(') {
            // Counts open parentheses: in "(a(b)c)d" depth runs 1, 2, 1, 0 and at is left on the
            // d.
            int depth = 0;
            for (; at < text.size(); ++at) {
                if (text[at] == '\\') {
                    ++at;
                    continue;
                }
                if (text[at] == '(')
                    ++depth;
                else if (text[at] == ')' && --depth == 0) {
                    ++at;
                    break;
                }
            }
        } else {
            return;
        }
    }
}

bool isTokenChar(char c)
{
    // The cast keeps bytes from 0x80 up from looking negative where char is signed; they are
    // accepted as token characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
        return false;
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=':
        return false;
    default:
        return true;
    }
}

std::string token(std::string_view text, std::size_t& at)
{
    std::size_t start = at;
    while (at < text.size() && isTokenChar(text[at]))
        ++at;
    return std::string(text.substr(start, at - start));
}

// An unquoted value may hold blanks: "my file.txt ; x=1" yields "my file.txt" and leaves at on the
// semicolon. A quoted one without its closing quote takes the rest of the text.
std::string quotedOrToken(std::string_view text, std::size_t& at)
{
    if (at >= text.size() || text[at] != '"') {
        // Lenient: a value runs to the next ";" when it is not a token.
        std::size_t start = at;
        while (at < text.size() && text[at] != ';')
            ++at;
        return std::string(trim(text.substr(start, at - start)));
    }
    std::string out;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        // A backslash makes the next character literal, so \" does not end the string. One at the
        // very end is kept.
        if (text[at] == '\\' && at + 1 < text.size())
            ++at;
        out += text[at];
    }
    if (at < text.size())
        ++at;
    return out;
}

} // namespace

// end must not exceed the message size. For "A: b\r\n\r\nx" the second line starts at 6 and the
// result is 8.
std::size_t headerEnd(std::string_view message, std::size_t start, std::size_t end)
{
    std::size_t at = start;
    while (at < end) {
        // at is the start of a line
        if (message[at] == '\n')
            return at + 1;
        if (message[at] == '\r' && at + 1 < end && message[at + 1] == '\n')
            return at + 2;
        std::size_t lf = message.find('\n', at);
        // find looks through the whole message, so a line end at or past end counts as none.
        if (lf == std::string_view::npos || lf >= end)
            return end;
        at = lf + 1;
    }
    return end;
}

bool HeaderReader::next(HeaderField& field)
{
    while (!rest_.empty()) {
        // One field: its first line and every line that starts with a blank.
        std::size_t end = 0;
        while (true) {
            std::size_t lf = rest_.find('\n', end);
            end = lf == std::string_view::npos ? rest_.size() : lf + 1;
            if (end >= rest_.size() || !isBlank(rest_[end]))
                break;
        }
        std::string_view bytes = rest_.substr(0, end);
        // Removed before the checks, so that a skipped line is not met again.
        rest_.remove_prefix(end);
        std::size_t colon = bytes.find(':');
        std::size_t lf = bytes.find('\n');
        // A colon behind the first line end belongs to a continuation line and names no field.
        // Without a line end lf is npos, and no colon lies beyond that.
        if (colon == std::string_view::npos || colon > lf || colon == 0 || isBlank(bytes[0]))
            continue;
        std::string_view name = bytes.substr(0, colon);
        while (!name.empty() && isBlank(name.back()))
            name.remove_suffix(1);
        std::string_view value = bytes.substr(colon + 1);
        if (!value.empty() && value.back() == '\n')
            value.remove_suffix(1);
        if (!value.empty() && value.back() == '\r')
            value.remove_suffix(1);
        field = {name, bytes, value};
        return true;
    }
    return false;
}

// Only the line ends go; the blank that began the continuation stays, so "a\r\n b" becomes "a b".
std::string unfold(std::string_view rawValue)
{
    std::string out;
    out.reserve(rawValue.size());
    for (char c : trim(rawValue))
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

MediaValue parseMediaValue(std::string_view value)
{
    MediaValue out;
    std::size_t at = 0;
    skipCfws(value, at);
    out.type = token(value, at);
    skipCfws(value, at);
    if (at < value.size() && value[at] == '/') {
        ++at;
        skipCfws(value, at);
        out.subtype = token(value, at);
    }
    out.value = out.subtype.empty() ? out.type : out.type + "/" + out.subtype;
    // Each round moves past one semicolon, so the loop ends, and stray text before it is ignored.
    while (at < value.size()) {
        std::size_t semicolon = value.find(';', at);
        if (semicolon == std::string_view::npos)
            break;
        at = semicolon + 1;
        skipCfws(value, at);
        std::string name = token(value, at);
        skipCfws(value, at);
        // A parameter without a name or "=" is dropped, and the search goes on from here.
        if (name.empty() || at >= value.size() || value[at] != '=')
            continue;
        ++at;
        skipCfws(value, at);
        // Reading the value moves at past a quoted string, so the semicolon in name="a;b" does not
        // split it. Repeated names are all kept, in order.
        out.params.emplace_back(std::move(name), quotedOrToken(value, at));
    }
    return out;
}

// "7bit (note)" gives "7bit"; a value that begins with a character no token may hold gives an
// empty string.
std::string firstToken(std::string_view value)
{
    std::size_t at = 0;
    skipCfws(value, at);
    return token(value, at);
}

} // namespace postbox::imap
