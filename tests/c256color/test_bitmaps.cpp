/*
 * Builds the pictures that the tests draw and then check pixel by pixel, with one colour formula
 * serving both the backdrop's table and the expected values.
 */
#include "test_bitmaps.h"

namespace postbox::test {

BmpFixture buttonBitmap(bool pressed) {
    BmpFixture f = solidBmp(12, 8, {keyColour, blue, green, white}, 0);
    for (int y = 2; y < 6; ++y) {
        for (int x = 4; x < 8; ++x) f.rows[std::size_t(pressed ? y + 1 : y)][std::size_t(x)] = pressed ? 3 : 1;
        f.rows[std::size_t(y)][11] = 2;
    }
    return f;
}

QRgb backdropColour(int x, int y) {
    const int bx = x / 4;
    const int by = y / 4;
    return qRgb(bx * 16, by * 20, 60 + (bx + by) % 4 * 40);
}

BmpFixture backdropBitmap() {
    BmpFixture f;
    f.width = 64;
    // Entry i is block column i % 16, row i / 16: entry 17 is taken at pixel (4, 4), which gives
    // (16, 20, 140).
    for (int i = 0; i < 16 * 12; ++i) f.colours.push_back(backdropColour(i % 16 * 4, i / 16 * 4));
    for (int y = 0; y < 48; ++y) {
        std::vector<int> row;
        for (int x = 0; x < 64; ++x) row.push_back(y / 4 * 16 + x / 4);
        f.rows.push_back(row);
    }
    return f;
}

}  // namespace postbox::test
