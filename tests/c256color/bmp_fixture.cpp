/*
 * Serialises a bitmap description into the bytes of a BMP file, writing numbers low byte first
 * whatever the machine's own order. The sizes are worked out before anything is appended, because
 * the headers state them ahead of the colour table and the pixels.
 */
#include "bmp_fixture.h"

namespace postbox::test {

namespace {

void putU16(QByteArray& b, int v) {
    b.append(char(v & 0xff));
    b.append(char((v >> 8) & 0xff));
}

void putU32(QByteArray& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
}

}  // namespace

QByteArray BmpFixture::bytes() const {
    const int height = static_cast<int>(rows.size());
    // Rows are padded to a multiple of 4 bytes: 9 pixels take 4 bytes at 1 bit, 8 at 4 bits and 12
    // at 8 bits.
    const int stride = (width * bitCount + 31) / 32 * 4;
    const std::uint32_t used = coloursUsed < 0 ? std::uint32_t(colours.size()) : std::uint32_t(coloursUsed);
    // Counts the entries really written, not the colours-used field, so the offset stays right
    // when that field is 0.
    const std::uint32_t pixelsAt = 14 + 40 + 4 * std::uint32_t(colours.size());

    QByteArray b;
    b.append("BM");
    putU32(b, pixelsAt + std::uint32_t(stride * height));
    putU32(b, 0);
    putU32(b, pixelsAt);
    putU32(b, 40);
    putU32(b, std::uint32_t(width));
    putU32(b, std::uint32_t(height));
    putU16(b, 1);
    putU16(b, bitCount);
    putU32(b, 0);  // no compression
    putU32(b, std::uint32_t(stride * height));
    putU32(b, 2835);
    putU32(b, 2835);
    putU32(b, used);
    putU32(b, 0);
    for (QRgb c : colours) {
        b.append(char(qBlue(c)));
        b.append(char(qGreen(c)));
        b.append(char(qRed(c)));
        b.append(char(0));
    }
    for (int y = height - 1; y >= 0; --y) {
        QByteArray line(stride, char(padByte));
        for (int x = 0; x < width; ++x) {
            const int v = rows[std::size_t(y)][std::size_t(x)];
            if (bitCount == 8) {
                line[x] = char(v);
            } else if (bitCount == 4) {
                // The even pixel goes in the high half. The other half is kept, so an odd last
                // column leaves padByte's low bits.
                line[x / 2] = char((x % 2 == 0) ? (line[x / 2] & 0x0f) | (v << 4) : (line[x / 2] & 0xf0) | v);
            } else {
                const int bit = 7 - x % 8;
                line[x / 8] = char((line[x / 8] & ~(1 << bit)) | (v << bit));
            }
        }
        b.append(line);
    }
    return b;
}

BmpFixture solidBmp(int width, int height, const std::vector<QRgb>& colours, int index) {
    BmpFixture f;
    f.width = width;
    f.colours = colours;
    f.rows.assign(std::size_t(height), std::vector<int>(std::size_t(width), index));
    return f;
}

}  // namespace postbox::test
