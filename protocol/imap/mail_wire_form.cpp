// Undoing SMTP's transparency period line by line, in one pass.

#include "protocol/imap/mail_wire_form.h"

#include <cstring>

namespace postbox::imap {

void appendWireForm(std::string& out, std::string_view stored)
{
    out.reserve(out.size() + stored.size() + 2);
    std::size_t at = 0;
    while (at < stored.size()) {
        if (stored[at] == '.')
            ++at;
        const void* lf = std::memchr(stored.data() + at, '\n', stored.size() - at);
        std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - stored.data()) + 1
                             : stored.size();
        out.append(stored.data() + at, end - at);
        at = end;
    }
    out += "\r\n";
}

std::string wireForm(std::string_view stored)
{
    std::string out;
    appendWireForm(out, stored);
    return out;
}

std::size_t wireSize(std::string_view stored)
{
    std::size_t periods = !stored.empty() && stored.front() == '.' ? 1 : 0;
    const char* at = stored.data();
    const char* const end = stored.data() + stored.size();
    while (const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
        at = static_cast<const char*>(lf) + 1;
        if (at < end && *at == '.')
            ++periods;
    }
    return stored.size() - periods + 2;
}

bool hasTransparencyPeriods(std::string_view stored)
{
    if (!stored.empty() && stored.front() == '.')
        return true;
    return stored.find("\n.") != std::string_view::npos;
}

} // namespace postbox::imap
