#pragma once
// The logical palette that every 256-colour bitmap is drawn through: an ordered
// list of entries that bitmap merges append to.

#include "shell/c256color/palette_entry.h"

#include <optional>
#include <vector>

namespace postbox {

class SharedPalette {
public:
    // The most entries a palette can hold.
    static constexpr int maxEntries = 256;

    SharedPalette() = default;

    // Replaces every entry: the palette is created anew from a record.
    void reset(std::vector<PaletteEntry> entries);
    // Grows (new entries black, flags 0) or shrinks to count entries.
    void resize(int count);
    void setEntry(int index, const PaletteEntry& entry);

    int size() const { return static_cast<int>(entries_.size()); }
    const PaletteEntry& entry(int index) const { return entries_.at(static_cast<std::size_t>(index)); }
    const std::vector<PaletteEntry>& entries() const { return entries_; }

    // The first entry among the first `limit` entries with this colour.
    std::optional<int> findExact(const PaletteEntry& colour, int limit) const;
    // The entry nearest to the colour (least squared distance in red, green and
    // blue; the lowest index among equals); none when the palette is empty.
    std::optional<int> nearest(const PaletteEntry& colour) const;
    // An entry that shows the colour: the first exact one, else a new one while
    // the palette has room, else the nearest; -1 only for a full palette that is
    // empty, which cannot be.
    int entryFor(const PaletteEntry& colour);

private:
    std::vector<PaletteEntry> entries_;
};

}  // namespace postbox
