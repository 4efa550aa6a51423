#pragma once
// The tree's backdrop rule: every pixel the tree painted in the window colour
// shows the backdrop pixel at the same position; every other pixel keeps what
// the tree painted. Where the backdrop ends, the tree stays as painted.

#include <QImage>
#include <QRect>

namespace postbox {

// Composes in place inside `area` of `tree`. The backdrop's pixel (x, y) lies
// under the tree's pixel (x, y); neither is stretched nor tiled.
void composeBackdrop(QImage& tree, const QImage& backdrop, QRgb windowColour, const QRect& area);

}  // namespace postbox
