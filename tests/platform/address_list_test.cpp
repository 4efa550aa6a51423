// --smtp-allow's address list: which peers each kind of entry lets in, and
// the entries it refuses.

#include <gtest/gtest.h>

#include "platform/address_list.h"

using namespace postbox;

namespace {

TEST(AddressList, WhoIsIn)
{
    struct Case {
        const char* list;
        const char* peer;
        bool in;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"198.51.100.0/24", "198.51.100.255", true},
        {"198.51.100.0/24", "198.51.101.0", false},
        {"198.51.100.77/24", "198.51.100.1", true},  // host bits in the entry are ignored
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},  // an IPv4 peer on a dual-stack socket
        {"127.0.0.1", "::ffff:127.0.0.2", false},
        {"::ffff:0:0/96", "::ffff:10.1.2.3", true},
        // An IPv4-mapped entry stands for the IPv4 address, whichever socket the peer came in on.
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::ffff:127.0.0.1", "127.0.0.2", false},
        {"::ffff:0:0/96", "203.0.113.9", true},
        {"::ffff:192.0.2.0/120", "192.0.2.200", true},
        {"::ffff:192.0.2.0/120", "192.0.3.1", false},
        {"::/0", "192.0.2.1", true},
        {"::ffff:0:0/96", "2001:db8::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {" 192.0.2.1 , 2001:db8::5 ,127.0.0.0/8", "127.1.2.3", true},
        {" 192.0.2.1 , 2001:db8::5 ,127.0.0.0/8", "2001:db8::5", true},
        {" 192.0.2.1 , 2001:db8::5 ,127.0.0.0/8", "2001:db8::6", false},
        {"192.0.2.1", "not an address", false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto list = AddressList::parse(c.list, error);
        // ASSERT ends the test here, because the next line dereferences the list.
        ASSERT_TRUE(list) << c.list << ": " << error;
        // A peer that can't be parsed is simply not in the list, as the last row shows.
        EXPECT_EQ(list->contains(std::string(c.peer)), c.in) << c.list << " / " << c.peer;
    }
}

TEST(AddressList, RefusedEntries)
{
    // Covers empty items at the start, middle and end, a byte over 255, a host name, prefixes
    // above 32 and 128, prefixes that are missing, negative or followed by more text, and a
    // bracketed address.
    for (const char* text : {"", "192.0.2.1,", ",192.0.2.1", "192.0.2.1,,::1", "192.0.2.256", "mail.example.net",
                             "192.0.2.0/33", "2001:db8::/129", "192.0.2.0/", "192.0.2.0/-1", "192.0.2.0/8x",
                             "192.0.2.0/24/8", "[::1]"}) {
        // The string is new for each entry, so an earlier message can't satisfy the check that
        // this refusal gave one.
        std::string error;
        EXPECT_FALSE(AddressList::parse(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

}  // namespace
