/*
 * Lays a backdrop under a painted tree image: both are brought to 32-bit pixels, then the
 * window-coloured ones are replaced row by row.
 */
#include "shell/c256color/backdrop_composition.h"

namespace postbox {

void composeBackdrop(QImage& tree, const QImage& backdrop, QRgb windowColour, const QRect& area) {
    if (tree.format() != QImage::Format_RGB32 && tree.format() != QImage::Format_ARGB32 &&
        tree.format() != QImage::Format_ARGB32_Premultiplied)
        tree = tree.convertToFormat(QImage::Format_RGB32);
    const QImage under = backdrop.convertToFormat(QImage::Format_RGB32);
    // Keeps both scan lines in bounds; without overlap the rectangle is empty and the loops do
    // nothing.
    const QRect part = area & tree.rect() & under.rect();
    const QRgb window = windowColour & RGB_MASK;
    for (int y = part.top(); y <= part.bottom(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(tree.scanLine(y));
        const auto* source = reinterpret_cast<const QRgb*>(under.constScanLine(y));
        for (int x = part.left(); x <= part.right(); ++x) {
            // Alpha is left out of the comparison, and a copied pixel becomes fully opaque.
            if ((line[x] & RGB_MASK) == window) line[x] = source[x] | ~RGB_MASK;
        }
    }
}

}  // namespace postbox
