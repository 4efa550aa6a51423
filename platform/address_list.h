#pragma once
// A list of addresses and CIDR blocks, IPv4 and IPv6 ("192.0.2.7,
// 198.51.100.0/24, 2001:db8::/32"), and whether a peer's address is in it.
// An IPv4 peer matches the IPv4 entries and the IPv6 entries that hold its
// IPv4-mapped form (::ffff:a.b.c.d), whichever socket it came in on.

#include <array>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace postbox {

class AddressList {
public:
    // Parses a comma-separated list (blanks around entries allowed); none,
    // with error naming the entry, when an entry is no address or block.
    static std::optional<AddressList> parse(const std::string& text, std::string& error);

    bool empty() const { return blocks_.empty(); }
    // Whether the address is in a block of the list.
    bool contains(const ::sockaddr* address, unsigned length) const;
    // The same for an address in text form; false when it is no address.
    bool contains(const std::string& address) const;
    // The list as given, for the log.
    const std::string& text() const { return text_; }

private:
    struct Block {
        bool v6 = false;
        std::array<unsigned char, 16> bytes{};
        unsigned prefix = 0;  // leading bits that must match
    };
    bool matches(bool v6, const unsigned char* bytes) const;

    std::vector<Block> blocks_;
    std::string text_;
};

}  // namespace postbox
