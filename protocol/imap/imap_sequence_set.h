#pragma once
// Sets of message numbers or UIDs as IMAP writes them ("1:*,3,5:7"): parsed
// once, then asked against the largest number in use, which "*" stands for;
// and the compact form of a list of UIDs for COPYUID, APPENDUID and ESEARCH.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postbox::imap {

class SequenceSet {
public:
    // One range as written; kStar stands for "*". first may be above last.
    struct Range {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
    };
    static constexpr std::uint32_t kStar = 0;

    // Parses "1", "2:4", "*", "5:*", "7:3" joined by commas; no spaces.
    static std::optional<SequenceSet> parse(std::string_view text);
    static SequenceSet of(std::uint32_t first, std::uint32_t last);

    // Whether n lies in the set when "*" stands for max (n is one in use,
    // so not above max). A binary search: no cost per range written.
    bool contains(std::uint32_t n, std::uint32_t max) const;
    // The set's members between 1 and max as sorted, merged, disjoint ranges
    // (first <= last each). "*" alone or "n:*" with an empty folder gives none.
    std::vector<Range> resolve(std::uint32_t max) const;
    // The largest number written, "*" not counted: a message number above the
    // folder's count is an error for the caller to report.
    std::uint32_t largestNumber() const;
    bool usesStar() const;
    const std::vector<Range>& ranges() const { return ranges_; }

    // Calls f(n) for each member between 1 and max, ascending, once each: for
    // message numbers. For UIDs, meet resolve() with the UIDs in use instead.
    template <typename F>
    void forEach(std::uint32_t max, F&& f) const
    {
        for (const Range& range : resolve(max))
            for (std::uint64_t n = range.first; n <= range.last; ++n)
                f(static_cast<std::uint32_t>(n));
    }

    // The set as written back, "*" included.
    std::string toString() const;

private:
    void normalize();

    std::vector<Range> ranges_;  // as written
    // The same for lookups: the ranges without "*" sorted and merged, and the
    // ranges with "*", which all hold the largest number, as one: from the
    // smallest number written with a "*" to the largest (kStar: "*" itself).
    std::vector<Range> merged_;
    bool star_ = false;
    std::uint32_t starLow_ = kStar;
    std::uint32_t starHigh_ = kStar;
};

// Numbers in the order given, runs of consecutive ascending ones joined:
// {3,4,5,9,10} becomes "3:5,9:10". The order is kept because COPYUID pairs its
// two sets member by member.
std::string compactNumbers(const std::vector<std::uint32_t>& numbers);

} // namespace postbox::imap
