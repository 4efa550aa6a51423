#pragma once
// The tree's images, cut from one strip of 16x16 pictures with white as the
// transparent colour: 0 the default postbox, 1 any other postbox, 2 a message.

#include <QIcon>
#include <QImage>
#include <QList>

namespace postbox {

inline constexpr int kTreeImageSize = 16;
inline constexpr int kImageDefaultPostbox = 0;
inline constexpr int kImagePostbox = 1;
inline constexpr int kImageMessage = 2;

// One image per whole 16-pixel column of the strip; white pixels become
// transparent. Each icon shows the same picture when selected. None for a null strip.
QList<QImage> cutTreeImages(const QImage& strip);
QList<QIcon> treeIcons(const QList<QImage>& images);

}  // namespace postbox
