// Keeping the last bytes of a discarded line and reading a literal's
// announcement from them.

#include "protocol/imap/imap_line_tail.h"

#include <algorithm>

namespace postbox::imap {

namespace {

constexpr std::size_t kKeep = 32;
constexpr std::uint64_t kSizeCap = std::uint64_t{1} << 62;

} // namespace

void LineTail::add(char c)
{
    tail_ += c;
    // Trims at 65 bytes down to 32, so a long line costs one erase per 33 bytes and its last 32
    // bytes are still kept.
    if (tail_.size() > 2 * kKeep)
        tail_.erase(0, tail_.size() - kKeep);
}

bool LineTail::announcesLiteral(std::uint64_t& size) const
{
    std::string_view line = tail_;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The shortest announcement is "{0+}". Without the "+" the client waits to be asked, so no
    // bytes need skipping.
    if (line.size() < 4 || line.back() != '}' || line[line.size() - 2] != '+')
        return false;
    line.remove_suffix(2);
    std::size_t digits = 0;
    while (digits < line.size() && line[line.size() - 1 - digits] >= '0' && line[line.size() - 1 - digits] <= '9')
        ++digits;
    // For "x {12+}" digits is 2 and "{" stands before them. The size comparison must come first,
    // as it keeps the index in range.
    if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{')
        return false;
    size = 0;
    for (char c : line.substr(line.size() - digits))
        size = std::min(kSizeCap, size * 10 + static_cast<unsigned>(c - '0'));
    return true;
}

} // namespace postbox::imap
