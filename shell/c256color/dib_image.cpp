/*
 * Builds the two halves of a drawable bitmap separately: the pixel indices, and the 256 colours
 * they stand for. A change in the shared palette therefore needs only a new colour table, not
 * another pixel copy.
 */
#include "shell/c256color/dib_image.h"

#include <algorithm>

namespace postbox {

QImage dibPixels(const BmpView& bitmap) {
    QImage image(bitmap.width(), bitmap.height(), QImage::Format_Indexed8);
    image.setColorTable(QList<QRgb>(256, qRgb(0, 0, 0)));
    for (int y = 0; y < bitmap.height(); ++y) {
        uchar* line = image.scanLine(y);
        // BmpView's row 0 is the bottom one: at height 10, y 0 reads row 9.
        const int row = bitmap.height() - 1 - y;
        for (int x = 0; x < bitmap.width(); ++x) line[x] = static_cast<uchar>(bitmap.pixelIndex(x, row));
    }
    return image;
}

QList<QRgb> dibColourTable(const BmpView& bitmap, const IndexTable* table, const SharedPalette& palette) {
    QList<QRgb> colours(256, qRgb(0, 0, 0));
    const int own = std::min(bitmap.colourCount(), 256);
    for (int i = 0; i < 256; ++i) {
        // An index of noSlot (256) fails this test for a palette of up to 256 entries.
        if (table && table->indices[i] < palette.size()) {
            const PaletteEntry& e = palette.entry(table->indices[i]);
            colours[i] = qRgb(e.red, e.green, e.blue);
        } else if (i < own) {
            const PaletteEntry e = bitmap.colour(i);
            colours[i] = qRgb(e.red, e.green, e.blue);
        }
    }
    return colours;
}

}  // namespace postbox
