/*
 * Maps each colour index that the pixels use to a shared palette entry in two passes. The first
 * takes exact matches or reserves new slots, and marks what finds no room with noSlot. The new
 * slots are then written to the palette before the second pass replaces the marks with the nearest
 * entry.
 */
#include "shell/c256color/merge_bitmap_colors.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

namespace postbox {

namespace {

// Which colour-table entries (below n) at least one pixel uses: every pixel of
// every row, the padding at the end of each row left out.
std::array<bool, 256> usedEntries(const BmpView& bitmap, int n) {
    std::array<bool, 256> used{};
    const auto data = bitmap.pixelData();
    for (int row = 0; row < bitmap.height(); ++row) {
        const std::uint8_t* line = data.data() + static_cast<std::size_t>(row) * bitmap.stride();
        for (int x = 0; x < bitmap.width(); ++x) {
            // A pixel value of n or more has no colour to merge, so it is left out.
            if (line[x] < n) used[line[x]] = true;
        }
    }
    return used;
}

}  // namespace

std::unique_ptr<IndexTable> mergeBitmapColors(SharedPalette& palette, const BmpView& bitmap) {
    if (bitmap.bitCount() != 8) return nullptr;
    std::unique_ptr<IndexTable> table(new (std::nothrow) IndexTable{});
    if (!table) return nullptr;

    const int p0 = palette.size();
    const int n = std::min(bitmap.colourCount(), 256);
    if (n == 0 || bitmap.pixelData().empty()) return nullptr;

    // The palette as it was when the merge began, with room for what it adds.
    std::vector<PaletteEntry> work(palette.entries());
    // Taking the larger size keeps this from cutting off existing entries.
    work.resize(static_cast<std::size_t>(std::max(p0, SharedPalette::maxEntries)));

    const std::array<bool, 256> used = usedEntries(bitmap, n);
    int count = p0;
    for (int i = 0; i < n; ++i) {
        if (!used[i]) continue;
        const PaletteEntry colour = bitmap.colour(i);
        // Only the first p0 entries are searched, so two used indices with the same new colour get
        // a slot each. With p0 254, three new colours get 254, 255 and noSlot.
        if (const auto k = palette.findExact(colour, p0)) {
            table->indices[i] = static_cast<std::uint16_t>(*k);
        } else if (count < SharedPalette::maxEntries) {
            work[static_cast<std::size_t>(count)] = PaletteEntry{colour.red, colour.green, colour.blue, 0};
            table->indices[i] = static_cast<std::uint16_t>(count);
            ++count;
        } else {
            table->indices[i] = IndexTable::noSlot;
        }
    }

    if (count > p0) {
        palette.resize(count);
        for (int i = p0; i < count; ++i) palette.setEntry(i, work[static_cast<std::size_t>(i)]);
    }

    // This must follow the append, so that the colours just added can be chosen too. A noSlot mark
    // means the palette is full, so nearest finds an entry and the 0 is only a formality.
    for (int i = 0; i < n; ++i) {
        if (used[i] && table->indices[i] == IndexTable::noSlot) {
            table->indices[i] = static_cast<std::uint16_t>(palette.nearest(bitmap.colour(i)).value_or(0));
        }
    }
    return table;
}

}  // namespace postbox
