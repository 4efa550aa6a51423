/*
 * Turns the text form of an address list into binary blocks once, then tests peers against them
 * bit by bit. Parsing is all or nothing: one bad entry discards the list, so a caller never gets a
 * shortened one. A text address is first converted to a socket address, and a socket address is
 * reduced to raw network-order bytes for the block comparison. IPv4 and IPv4-mapped IPv6 peers are
 * tried in both forms.
 */
#include "platform/address_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace postbox {

namespace {

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Compares whole bytes first, then the remaining high bits under a mask. For 20 bits, two bytes
// are compared and the third is masked with 0xf0. Both arrays must hold at least the given number
// of bits; 0 bits matches everything.
bool prefixMatches(const unsigned char* a, const unsigned char* b, unsigned bits)
{
    const unsigned whole = bits / 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    const unsigned rest = bits % 8;
    // Must return before the masked compare: with 128 bits, index 16 would lie past the end of the
    // address.
    if (rest == 0)
        return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<AddressList> AddressList::parse(const std::string& text, std::string& error)
{
    AddressList list;
    list.text_ = text;
    std::size_t start = 0;
    // The bound is <= so that a trailing comma or an empty text still yields one last, empty
    // entry, which is rejected. After the final entry start becomes size + 1 and ends the loop.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string entry = trimmed(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                        : comma - start));
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (entry.empty()) {
            error = "an empty entry in the address list \"" + text + "\"";
            return std::nullopt;
        }
        Block block;
        const auto slash = entry.find('/');
        const std::string address = entry.substr(0, slash);
        if (::inet_pton(AF_INET, address.c_str(), block.bytes.data()) == 1) {
            block.prefix = 32;
        } else if (::inet_pton(AF_INET6, address.c_str(), block.bytes.data()) == 1) {
            block.v6 = true;
            block.prefix = 128;
        } else {
            error = "\"" + entry + "\" is not an address or an address block";
            return std::nullopt;
        }
        if (slash != std::string::npos) {
            const std::string bits = entry.substr(slash + 1);
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
            // An unsigned from_chars takes no sign or blank, and the end check refuses trailing
            // characters, so "/", "/+8" and "/8x" all fail. The limit is still the full width
            // here, 32 or 128.
            if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || value > block.prefix) {
                error = "\"" + entry + "\" is not an address or an address block";
                return std::nullopt;
            }
            block.prefix = value;
        }
        list.blocks_.push_back(block);
    }
    return list;
}

// The family is checked first because an IPv4 caller passes only 4 bytes; parse keeps IPv4
// prefixes at 32 or less, so the comparison stays within them.
bool AddressList::matches(bool v6, const unsigned char* bytes) const
{
    for (const Block& block : blocks_)
        if (block.v6 == v6 && prefixMatches(block.bytes.data(), bytes, block.prefix))
            return true;
    return false;
}

bool AddressList::contains(const ::sockaddr* address, unsigned length) const
{
    if (address == nullptr)
        return false;
    // The length is checked before the cast so that a truncated socket address is never read past
    // its end.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
        if (matches(false, bytes))
            return true;
        // The same peer in its IPv4-mapped form, for IPv6 entries such as ::ffff:0:0/96.
        unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memcpy(mapped + 12, bytes, 4);
        return matches(true, mapped);
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v6->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && matches(false, bytes + 12))
            return true;
        return matches(true, bytes);
    }
    return false;
}

// Blanks are not trimmed here, unlike in parse, so an address with a leading space is not found.
bool AddressList::contains(const std::string& address) const
{
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return contains(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return contains(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    return false;
}

}  // namespace postbox
