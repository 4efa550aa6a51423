/*
 * Checks a bitmap file's header and sizes once, then serves colours and pixels straight from the
 * caller's bytes. parse() builds a view only after its size checks pass, and stores spans, not
 * copies. The accessors do no range checks of their own, so callers must keep indices and
 * coordinates within the reported sizes.
 */
#include "shell/c256color/bmp_view.h"

namespace postbox {

namespace {

constexpr std::int64_t maxSide = 32767;

// Joins the bytes lowest first, so the result depends on neither the machine's byte order nor
// alignment. The caller makes sure that four bytes exist at the offset.
std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

std::uint16_t readU16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] | b[at + 1] << 8);
}

std::int32_t readI32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int32_t>(readU32(b, at));
}

}  // namespace

std::optional<BmpView> BmpView::parse(std::span<const std::uint8_t> file) {
    const std::uint64_t size = file.size();
    // The length test comes first: it keeps the two signature reads and the fixed header reads
    // below within the file.
    if (size < fileHeaderSize + infoHeaderSize || file[0] != 'B' || file[1] != 'M') return std::nullopt;
    const std::span<const std::uint8_t> info = file.subspan(fileHeaderSize);
    const std::uint64_t headerSize = readU32(info, 0);
    const std::int64_t width = readI32(info, 4);
    const std::int64_t height = readI32(info, 8);
    const int bitCount = readU16(info, 14);
    const std::uint32_t compression = readU32(info, 16);
    const std::uint32_t coloursUsed = readU32(info, 32);

    // Bottom-up rows only (a positive height), without compression.
    if (headerSize < infoHeaderSize || width <= 0 || height <= 0 || width > maxSide || height > maxSide)
        return std::nullopt;
    if (compression != 0 || (bitCount != 1 && bitCount != 4 && bitCount != 8)) return std::nullopt;

    const std::uint64_t colourCount = coloursUsed != 0 ? coloursUsed : (1u << bitCount);
    // Rounds the row's bits up to whole 32-bit units: 10 pixels of 4 bits are 40 bits, (40 + 31) /
    // 32 gives 2 units, so 8 bytes.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bitCount + 31) / 32 * 4;
    // The table follows the header's stated size, so a header longer than 40 bytes moves it back.
    const std::uint64_t tableAt = fileHeaderSize + headerSize;
    const std::uint64_t pixelsAt = tableAt + 4 * colourCount;
    const std::uint64_t pixelBytes = stride * static_cast<std::uint64_t>(height);
    // The subtraction is reached only when pixelsAt is within the file; otherwise the unsigned
    // difference would wrap round to a huge value.
    if (tableAt > size || pixelsAt > size || pixelBytes > size - pixelsAt) return std::nullopt;

    BmpView view;
    view.header_ = info.first(infoHeaderSize);
    view.colours_ = file.subspan(tableAt, 4 * colourCount);
    view.pixels_ = file.subspan(pixelsAt, pixelBytes);
    view.width_ = static_cast<int>(width);
    view.height_ = static_cast<int>(height);
    view.bitCount_ = bitCount;
    view.colourCount_ = static_cast<int>(colourCount);
    view.stride_ = static_cast<int>(stride);
    return view;
}

std::span<const std::uint8_t, BmpView::infoHeaderSize> BmpView::header() const {
    return header_.first<infoHeaderSize>();
}

PaletteEntry BmpView::colour(int index) const {
    const std::size_t at = 4 * static_cast<std::size_t>(index);
    return PaletteEntry{colours_[at + 2], colours_[at + 1], colours_[at], 0};
}

int BmpView::pixelIndex(int x, int row) const {
    const std::uint8_t* line = pixels_.data() + static_cast<std::size_t>(row) * stride_;
    switch (bitCount_) {
    case 8:
        return line[x];
    case 4:
        // The left pixel of a pair is in the high four bits: x = 3 reads the low half of byte 1.
        return (x % 2 == 0) ? line[x / 2] >> 4 : line[x / 2] & 0x0f;
    default:
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
        return (line[x / 8] >> (7 - x % 8)) & 1;
    }
}

}  // namespace postbox
