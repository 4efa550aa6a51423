// Undoing SMTP's transparency periods, the text between them copied whole.

#include "protocol/imap/mail_wire_form.h"

#include <cstring>

namespace postbox::imap {

namespace {

// Where the next line that begins with a period starts (at its period),
// from at on: memchr finds the line ends quickly.
std::size_t nextPeriodLine(std::string_view stored, std::size_t at)
{
    const char* p = stored.data() + at;
    const char* const end = stored.data() + stored.size();
    while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        p = static_cast<const char*>(lf) + 1;
        if (p < end && *p == '.')
            return static_cast<std::size_t>(p - stored.data());
    }
    return stored.npos;
}

} // namespace

void appendWireForm(std::string& out, std::string_view stored)
{
    out.reserve(out.size() + stored.size() + 2);
    // The text between transparency periods goes over in one piece.
    std::size_t at = !stored.empty() && stored.front() == '.' ? 1 : 0;
    for (std::size_t period; at < stored.size() && (period = nextPeriodLine(stored, at)) != stored.npos;
         at = period + 1)
        out.append(stored.data() + at, period - at);
    if (at < stored.size())
        out.append(stored.data() + at, stored.size() - at);
    out += "\r\n";
}

std::string wireForm(std::string_view stored)
{
    std::string out;
    appendWireForm(out, stored);
    return out;
}

bool hasTransparencyPeriods(std::string_view stored)
{
    if (!stored.empty() && stored.front() == '.')
        return true;
    return stored.find("\n.") != std::string_view::npos;
}

} // namespace postbox::imap
