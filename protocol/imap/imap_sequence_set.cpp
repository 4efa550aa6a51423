// Sequence sets: parsing, membership, resolution against "*", compact writing.

#include "protocol/imap/imap_sequence_set.h"

#include <algorithm>

namespace postbox::imap {

namespace {

// An nz-number (1 to 2^32-1) or "*"; advances text past it.
std::optional<std::uint32_t> takeNumber(std::string_view& text)
{
    if (!text.empty() && text.front() == '*') {
        text.remove_prefix(1);
        return SequenceSet::kStar;
    }
    // Refuses 0, leading zeros such as "05", and an empty text, which is how "3," and "3:" fail.
    if (text.empty() || text.front() < '1' || text.front() > '9')
        return std::nullopt;
    std::uint64_t value = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        value = value * 10 + static_cast<unsigned>(text.front() - '0');
        // Tested after each digit, so value stays far from the 64-bit limit; 4294967296 is refused
        // at its last digit.
        if (value > UINT32_MAX)
            return std::nullopt;
        text.remove_prefix(1);
    }
    return static_cast<std::uint32_t>(value);
}

void appendRun(std::string& out, std::uint32_t first, std::uint32_t last)
{
    if (!out.empty())
        out += ',';
    out += std::to_string(first);
    if (last != first) {
        out += ':';
        out += std::to_string(last);
    }
}

} // namespace

std::optional<SequenceSet> SequenceSet::parse(std::string_view text)
{
    SequenceSet set;
    while (true) {
        auto first = takeNumber(text);
        if (!first)
            return std::nullopt;
        Range range{*first, *first};
        if (!text.empty() && text.front() == ':') {
            text.remove_prefix(1);
            auto last = takeNumber(text);
            if (!last)
                return std::nullopt;
            range.last = *last;
        }
        set.ranges_.push_back(range);
        if (text.empty()) {
            set.normalize();
            return set;
        }
        if (text.front() != ',')
            return std::nullopt;
        text.remove_prefix(1);
    }
}

SequenceSet SequenceSet::of(std::uint32_t first, std::uint32_t last)
{
    SequenceSet set;
    set.ranges_.push_back({first, last});
    set.normalize();
    return set;
}

// Rebuilds the lookup form from ranges_, which keeps the order and direction written. contains and
// resolve read only this form, so a change to ranges_ needs another call.
void SequenceSet::normalize()
{
    merged_.clear();
    star_ = false;
    for (Range range : ranges_) {
        if (range.first == kStar || range.last == kStar) {
            std::uint32_t other = range.first == kStar ? range.last : range.first;
            if (!star_) {
                starLow_ = starHigh_ = other;
            } else if (other != kStar) {
                // With kStar being 0, max ignores it but min would pick it, hence the test.
                // "*,9:*,4:*" takes the pair from 0 and 0 to 9 and 9, then to 4 and 9.
                starLow_ = starLow_ == kStar ? other : std::min(starLow_, other);
                starHigh_ = std::max(starHigh_, other);
            }
            star_ = true;
            continue;
        }
        if (range.first > range.last)
            std::swap(range.first, range.last);
        merged_.push_back(range);
    }
    std::sort(merged_.begin(), merged_.end(), [](const Range& x, const Range& y) { return x.first < y.first; });
    std::size_t kept = 0;
    for (const Range& range : merged_) {
        // Touching ranges join as well as overlapping ones: 1:3,4:6,9 becomes 1:6,9. The sum is
        // done in 64 bits because last + 1 would wrap to 0 for the largest number.
        if (kept > 0 && static_cast<std::uint64_t>(merged_[kept - 1].last) + 1 >= range.first)
            merged_[kept - 1].last = std::max(merged_[kept - 1].last, range.last);
        else
            merged_[kept++] = range;
    }
    merged_.resize(kept);
}

bool SequenceSet::contains(std::uint32_t n, std::uint32_t max) const
{
    if (n == 0)
        return false;
    if (star_) {
        // Every range with "*" runs between its number and max.
        std::uint32_t low = starLow_ == kStar ? max : std::min(starLow_, max);
        // For "5:*" and max 3, low is 3 and high is 5, so message 3 matches although 5 does not
        // exist. high may lie above max, which changes nothing since n does not.
        std::uint32_t high = starHigh_ == kStar ? max : std::max(starHigh_, max);
        if (n >= low && n <= high)
            return true;
    }
    // The merged ranges are disjoint, so only the last one starting at or below n can hold it.
    // With 1:3,8:10, the number 5 is tested against 1:3 and fails.
    auto after = std::upper_bound(merged_.begin(), merged_.end(), n,
                                  [](std::uint32_t value, const Range& r) { return value < r.first; });
    return after != merged_.begin() && n <= std::prev(after)->last;
}

std::vector<SequenceSet::Range> SequenceSet::resolve(std::uint32_t max) const
{
    std::vector<Range> out;
    if (max == 0)
        return out;
    out.reserve(merged_.size() + 1);
    bool starPlaced = !star_;
    const std::uint32_t starLow = starLow_ == kStar ? max : std::min(starLow_, max);
    auto add = [&out](Range range) {
        if (!out.empty() && static_cast<std::uint64_t>(out.back().last) + 1 >= range.first)
            out.back().last = std::max(out.back().last, range.last);
        else
            out.push_back(range);
    };
    // add needs its ranges by ascending first, so the "*" range goes in where it belongs.
    // "2:3,5:*,8" with max 10 gives 2:3, then 5:10, which swallows 8.
    for (const Range& range : merged_) {
        if (range.first > max)
            break;
        if (!starPlaced && starLow <= range.first) {
            add({starLow, max});
            starPlaced = true;
        }
        add({range.first, std::min(range.last, max)});
    }
    // Reached when starLow lies above the start of every range taken: "20:*" with max 10 gives
    // 10:10.
    if (!starPlaced)
        add({starLow, max});
    return out;
}

std::uint32_t SequenceSet::largestNumber() const
{
    std::uint32_t largest = 0;
    // kStar is 0 and so cannot win; a set of "*" alone gives 0.
    for (const Range& range : ranges_)
        largest = std::max({largest, range.first, range.last});
    return largest;
}

bool SequenceSet::usesStar() const
{
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [](const Range& r) { return r.first == kStar || r.last == kStar; });
}

// Writes the ranges as given, so "7:3" stays; only equal ends shrink, "5:5" to "5".
std::string SequenceSet::toString() const
{
    std::string out;
    auto write = [&out](std::uint32_t n) {
        if (n == kStar)
            out += '*';
        else
            out += std::to_string(n);
    };
    for (const Range& range : ranges_) {
        if (!out.empty())
            out += ',';
        write(range.first);
        if (range.last != range.first) {
            out += ':';
            write(range.last);
        }
    }
    return out;
}

std::string compactNumbers(const std::vector<std::uint32_t>& numbers)
{
    std::string out;
    std::size_t i = 0;
    while (i < numbers.size()) {
        std::size_t j = i;
        // The test against UINT32_MAX stops the + 1 from wrapping to 0 and joining a following 0.
        // Descending or repeated numbers stay apart: {5,4,4} gives "5,4,4".
        while (j + 1 < numbers.size() && numbers[j] != UINT32_MAX && numbers[j + 1] == numbers[j] + 1)
            ++j;
        appendRun(out, numbers[i], numbers[j]);
        i = j + 1;
    }
    return out;
}

} // namespace postbox::imap
