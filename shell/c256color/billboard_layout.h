#pragma once
// Where the billboard paints its pictures inside its frame: white fills and
// picture rectangles, in painting order. Integer arithmetic with every
// multiplication before its division, as the scroll must land on whole rows.

#include <QRect>
#include <QSize>

#include <optional>
#include <vector>

namespace postbox {

struct BillboardPaintStep {
    enum Kind { FillWhite, DrawCurrent, DrawNext };
    Kind kind;
    // For the pictures: left and top, right = left + width, bottom = top + height.
    QRect rect;
    friend bool operator==(const BillboardPaintStep&, const BillboardPaintStep&) = default;
};

// `inner` is the rectangle inside the frame; `scrolling` with `distance` the
// scroll in progress; `next` the size of the picture scrolling in, if any.
std::vector<BillboardPaintStep> billboardPaintSteps(const QRect& inner, bool scrolling, int distance,
                                                    QSize current, std::optional<QSize> next);

}  // namespace postbox
