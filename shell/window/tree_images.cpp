/*
 * Cuts a strip into square images and wraps each as an icon; both steps keep the order, so a
 * picture's place in the strip is its index.
 */
#include "shell/window/tree_images.h"

#include <QPixmap>

namespace postbox {

QList<QImage> cutTreeImages(const QImage& strip)
{
    QList<QImage> images;
    if (strip.isNull() || strip.height() < kTreeImageSize)
        return images;
    // This format has 32 bits a pixel with alpha, which the QRgb access below relies on.
    const QImage argb = strip.convertToFormat(QImage::Format_ARGB32);
    // A narrower remainder is dropped: a strip 40 pixels wide gives images at 0 and 16, since 32 +
    // 16 exceeds 40.
    for (int left = 0; left + kTreeImageSize <= argb.width(); left += kTreeImageSize) {
        QImage image = argb.copy(left, 0, kTreeImageSize, kTreeImageSize);
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                if ((row[x] & 0x00ffffffu) == 0x00ffffffu)
                    row[x] = qRgba(0, 0, 0, 0);
        }
        images.append(image);
    }
    return images;
}

QList<QIcon> treeIcons(const QList<QImage>& images)
{
    QList<QIcon> icons;
    for (const QImage& image : images) {
        const QPixmap pixmap = QPixmap::fromImage(image);
        QIcon icon;
        // The style would tint a selected icon; the tree shows the same picture.
        icon.addPixmap(pixmap, QIcon::Normal);
        icon.addPixmap(pixmap, QIcon::Selected);
        icons.append(icon);
    }
    return icons;
}

}  // namespace postbox
