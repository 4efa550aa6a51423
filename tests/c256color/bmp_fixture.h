#pragma once
// Small bitmap files written byte by byte, as the program's resources are laid
// out: file header, 40-byte information header, colour table, bottom-up rows.

#include <QByteArray>
#include <QColor>

#include <cstdint>
#include <vector>

namespace postbox::test {

struct BmpFixture {
    int width = 0;
    int bitCount = 8;
    // The colour table; its length goes into the colours-used field unless
    // coloursUsed says otherwise.
    std::vector<QRgb> colours;
    // Colour indices, the top row first.
    std::vector<std::vector<int>> rows;
    // What the padding bytes at the end of each row hold.
    std::uint8_t padByte = 0;
    // The colours-used field; -1 for the number of colours given.
    std::int64_t coloursUsed = -1;

    QByteArray bytes() const;
};

// A width x height 8-bit bitmap whose every pixel has colour index `index`.
BmpFixture solidBmp(int width, int height, const std::vector<QRgb>& colours, int index);

}  // namespace postbox::test
