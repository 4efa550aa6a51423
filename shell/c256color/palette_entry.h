#pragma once
// One entry of a logical palette: a colour and its flags.

#include <cstdint>

namespace postbox {

struct PaletteEntry {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t flags = 0;

    // Same colour; the flags do not take part.
    bool sameColour(const PaletteEntry& other) const {
        return red == other.red && green == other.green && blue == other.blue;
    }
    friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};

}  // namespace postbox
