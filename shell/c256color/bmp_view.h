#pragma once
// A read-only view of a device-independent bitmap file in memory: the 14-byte
// file header, the information header (at least 40 bytes), the colour table and
// bottom-up pixel rows padded to 4 bytes. Only uncompressed 1, 4 and 8-bit
// bitmaps are taken.

#include "shell/c256color/palette_entry.h"

#include <cstdint>
#include <optional>
#include <span>

namespace postbox {

class BmpView {
public:
    static constexpr int fileHeaderSize = 14;
    static constexpr int infoHeaderSize = 40;

    // None when the bytes are not such a bitmap or are too short for what the
    // header promises. The view refers to the bytes, which must outlive it.
    static std::optional<BmpView> parse(std::span<const std::uint8_t> file);

    int width() const { return width_; }
    int height() const { return height_; }
    int bitCount() const { return bitCount_; }
    // The colours-used field when not 0, else 2, 16 or 256 for 1, 4 or 8 bits.
    int colourCount() const { return colourCount_; }
    // Bytes per pixel row, padded to a multiple of 4.
    int stride() const { return stride_; }

    // The 40 bytes of the information header.
    std::span<const std::uint8_t, infoHeaderSize> header() const;
    // Colour-table entry i (i < colourCount); the table stores blue, green, red.
    PaletteEntry colour(int index) const;
    // The pixel data: height rows of stride bytes, the bottom row first.
    std::span<const std::uint8_t> pixelData() const { return pixels_; }
    // Colour index of pixel x in stored row `row` (row 0 is the bottom row).
    int pixelIndex(int x, int row) const;

private:
    BmpView() = default;

    std::span<const std::uint8_t> header_;
    std::span<const std::uint8_t> colours_;
    std::span<const std::uint8_t> pixels_;
    int width_ = 0;
    int height_ = 0;
    int bitCount_ = 0;
    int colourCount_ = 0;
    int stride_ = 0;
};

}  // namespace postbox
