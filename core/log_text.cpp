#include "core/log_text.h"

namespace postbox {

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, char32_t& codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not well-formed.
    if (codePoint < least || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
        return 0;
    return length;
}

// C1 controls and line breaks end a line on some viewers; bidirectional
// controls make a viewer show the line's text in another order than it has.
bool escapedCodePoint(char32_t codePoint)
{
    const bool lineBreak = (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029;
    const bool bidirectional = codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
                               (codePoint >= 0x202A && codePoint <= 0x202E) ||
                               (codePoint >= 0x2066 && codePoint <= 0x2069);
    return lineBreak || bidirectional;
}

void appendEscaped(std::string& line, std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        line += "\\x";
        line += kHex[c >> 4];
        line += kHex[c & 15];
    }
}

}  // namespace

std::string oneLogLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                appendEscaped(line, text.substr(i, 1));
            else
                line += static_cast<char>(c);
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = utf8SequenceLength(text.substr(i), codePoint);
        if (length == 0) {
            appendEscaped(line, text.substr(i, 1));
            ++i;
        } else {
            if (escapedCodePoint(codePoint))
                appendEscaped(line, text.substr(i, length));
            else
                line.append(text.substr(i, length));
            i += length;
        }
    }
    return line;
}

std::string loggedArgument(std::string_view argument)
{
    if (argument.size() <= kLoggedArgumentLimit)
        return std::string(argument);
    std::size_t cut = kLoggedArgumentLimit;
    // Back to the start of the character the limit falls in (at most three continuation bytes).
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(argument[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    if ((static_cast<unsigned char>(argument[cut]) & 0xC0) == 0x80)
        cut = kLoggedArgumentLimit;  // not UTF-8 at all: cut at the limit
    return std::string(argument.substr(0, cut)) + "...";
}

}  // namespace postbox
