/*
 * Keeps the ordered palette entries and looks colours up in them by linear search. Indices handed
 * out stay meaningful only while entries keep their places, so new colours go at the end.
 */
#include "shell/c256color/shared_palette.h"

#include <algorithm>

namespace postbox {

void SharedPalette::reset(std::vector<PaletteEntry> entries) { entries_ = std::move(entries); }

// A negative count empties the palette.
void SharedPalette::resize(int count) { entries_.resize(static_cast<std::size_t>(std::max(count, 0))); }

void SharedPalette::setEntry(int index, const PaletteEntry& entry) {
    // An index outside the current size throws, so resize has to come first.
    entries_.at(static_cast<std::size_t>(index)) = entry;
}

std::optional<int> SharedPalette::findExact(const PaletteEntry& colour, int limit) const {
    const int end = std::min(limit, size());
    for (int i = 0; i < end; ++i) {
        if (entries_[static_cast<std::size_t>(i)].sameColour(colour)) return i;
    }
    return std::nullopt;
}

std::optional<int> SharedPalette::nearest(const PaletteEntry& colour) const {
    std::optional<int> best;
    int bestDistance = 0;
    for (int i = 0; i < size(); ++i) {
        const PaletteEntry& e = entries_[static_cast<std::size_t>(i)];
        const int dr = e.red - colour.red;
        const int dg = e.green - colour.green;
        const int db = e.blue - colour.blue;
        const int distance = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the lowest index on a tie. The largest distance, 3 * 255 *
        // 255 = 195075, fits an int.
        if (!best || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

int SharedPalette::entryFor(const PaletteEntry& colour) {
    // The whole palette is searched, so asking twice for a new colour adds it once.
    if (const auto exact = findExact(colour, size())) return *exact;
    if (size() < maxEntries) {
        entries_.push_back(PaletteEntry{colour.red, colour.green, colour.blue, 0});
        return size() - 1;
    }
    return nearest(colour).value_or(-1);
}

}  // namespace postbox
