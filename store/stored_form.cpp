/*
 * Converts whole messages between the two forms in one pass each, tracking whether the next byte
 * starts a line.
 */
#include "store/stored_form.h"

namespace postbox {

std::string servedFromStored(std::string_view stored)
{
    std::string out;
    out.reserve(stored.size() + 2);
    bool lineStart = true;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const char c = stored[i];
        // Only the first period goes: "..a" becomes ".a".
        if (lineStart && c == '.') {
            lineStart = false;
            continue;  // the period the sender added
        }
        out += c;
        lineStart = c == '\n';
    }
    out += "\r\n";
    return out;
}

std::string storedFromServed(std::string_view served)
{
    std::string out;
    out.reserve(served.size() + served.size() / 64 + 2);
    bool lineStart = true;
    for (std::size_t i = 0; i < served.size(); ++i) {
        const char c = served[i];
        if (lineStart && c == '.')
            out += '.';
        if (c == '\r') {
            out += "\r\n";
            // Takes CR LF as one line end; otherwise its LF would add an empty line.
            if (i + 1 < served.size() && served[i + 1] == '\n')
                ++i;
            lineStart = true;
        } else if (c == '\n') {
            out += "\r\n";
            lineStart = true;
        } else {
            out += c;
            lineStart = false;
        }
    }
    // Drops just one line end, so "a\r\n\r\n" keeps "a\r\n".
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)
        out.resize(out.size() - 2);
    return out;
}

}  // namespace postbox
