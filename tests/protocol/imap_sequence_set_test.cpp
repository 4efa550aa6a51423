// Sequence sets: the forms a client writes, "*" against the largest number in
// use, reversed ranges, and the compact form written back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/imap/imap_sequence_set.h"

using namespace postbox::imap;

namespace {

// Checks how sequence sets are parsed, resolved and written back, by sending them round in a
// circle. A text is parsed, forEach walks the set against a given largest number, and
// compactNumbers turns the visited numbers into one string that shows membership, order and
// repeats alike. "invalid" marks text the parser refuses, which keeps it apart from "", a valid
// set holding nothing. A second check compares contains with forEach, and both with a small
// separate reading of the text.
std::string resolved(std::string_view text, std::uint32_t max)
{
    auto set = SequenceSet::parse(text);
    if (!set)
        return "invalid";
    std::vector<std::uint32_t> members;
    set->forEach(max, [&](std::uint32_t n) { members.push_back(n); });
    return compactNumbers(members);
}

TEST(ImapSequenceSet, ResolvesAgainstTheLargestNumber)
{
    struct Case { std::string_view text; std::uint32_t max; std::string members; };
    // "5:7,1:2,6:9" against 8 shows three rules at once: overlapping ranges give each number once,
    // 9 is cut off at 8, and the walk ascends whatever the written order, hence "1:2,5:8".
    const Case cases[] = {
        {"1", 5, "1"},
        {"1:*", 5, "1:5"},
        {"*", 5, "5"},
        {"*", 0, ""},
        {"4:2", 5, "2:4"},
        {"*:3", 5, "3:5"},
        {"3,1,2,2:3", 9, "1:3"},
        {"5:7,1:2,6:9", 8, "1:2,5:8"},
        // "n:*" past the end still holds the last one; plain numbers past it none.
        {"7:*", 5, "5"},
        {"7", 5, ""},
        {"4294967295", 5, ""},
        {"4294967295:1", 3, "1:3"},
        {"0", 5, "invalid"},
        {"01", 5, "invalid"},
        {"1:", 5, "invalid"},
        {"1,", 5, "invalid"},
        {",1", 5, "invalid"},
        {"1 2", 5, "invalid"},
        {"", 5, "invalid"},
        {"4294967296", 5, "invalid"},
        {"1::2", 5, "invalid"},
        // Several ranges with "*" all reach the largest number.
        {"2:*,*,9:*", 5, "2:5"},
        {"*,3", 5, "3,5"},
        {"*:7,1", 5, "1,5"},
        {"1,*,2", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolved(c.text, c.max), c.members) << c.text << " max " << c.max;
}

// The plain reading of a set as written: some range a:b ("*" being max) holds n.
bool writtenHolds(std::string_view text, std::uint32_t n, std::uint32_t max)
{
    // stoul throws on anything that is not a number, so only texts the parser accepts may be
    // passed in.
    auto value = [max](std::string_view v) { return v == "*" ? max : static_cast<std::uint32_t>(std::stoul(std::string(v))); };
    while (!text.empty()) {
        std::string_view range = text.substr(0, text.find(','));
        // The last range has no comma after it, so size + 1 would reach past the end; the minimum
        // stops there.
        text.remove_prefix(std::min(text.size(), range.size() + 1));
        std::size_t colon = range.find(':');
        std::uint32_t a = value(range.substr(0, colon));
        std::uint32_t b = colon == std::string_view::npos ? a : value(range.substr(colon + 1));
        // Ends may come in either order: "12:*" with max 5 spans 5 to 12.
        if (n >= std::min(a, b) && n <= std::max(a, b))
            return true;
    }
    return false;
}

TEST(ImapSequenceSet, ContainsMatchesResolve)
{
    for (std::string_view text : {"2,4:6,9:*", "*", "3:*,7,1:2", "12:*,5:3,*:8", "1,3,5,7,9,11"}) {
        auto set = SequenceSet::parse(text);
        ASSERT_TRUE(set);
        for (std::uint32_t max : {0u, 3u, 5u, 8u, 12u, 20u}) {
            std::vector<std::uint32_t> members;
            set->forEach(max, [&](std::uint32_t n) { members.push_back(n); });
            for (std::uint32_t n = 0; n <= max; ++n) {
                bool listed = std::find(members.begin(), members.end(), n) != members.end();
                EXPECT_EQ(set->contains(n, max), listed) << text << ": " << n << " max " << max;
                // With max 0 a "*" reads as 0 here and would hold n = 0, but 0 is no message
                // number; hence n > 0.
                EXPECT_EQ(listed, n > 0 && writtenHolds(text, n, max)) << text << ": " << n << " max " << max;
            }
        }
    }
    auto set = SequenceSet::parse("2,4:6,9:*");
    ASSERT_TRUE(set);
    for (std::uint32_t max : {0u, 3u, 5u, 8u, 12u}) {
        std::vector<std::uint32_t> members;
        set->forEach(max, [&](std::uint32_t n) { members.push_back(n); });
        for (std::uint32_t n = 0; n <= max; ++n) {
            bool listed = std::find(members.begin(), members.end(), n) != members.end();
            EXPECT_EQ(set->contains(n, max), listed) << n << " max " << max;
        }
    }
    EXPECT_TRUE(set->contains(20, 20));
    // "*" does not count towards this: 9 is the largest number written out.
    EXPECT_EQ(set->largestNumber(), 9u);
    EXPECT_TRUE(set->usesStar());
    EXPECT_EQ(set->toString(), "2,4:6,9:*");
}

TEST(ImapSequenceSet, CompactFormKeepsTheOrderGiven)
{
    EXPECT_EQ(compactNumbers({}), "");
    EXPECT_EQ(compactNumbers({7}), "7");
    EXPECT_EQ(compactNumbers({3, 4, 5, 9, 10, 12}), "3:5,9:10,12");
    // Only rising neighbours join into a range.
    EXPECT_EQ(compactNumbers({5, 4, 3}), "5,4,3");
    EXPECT_EQ(compactNumbers({4294967294u, 4294967295u, 1}), "4294967294:4294967295,1");
}

} // namespace
