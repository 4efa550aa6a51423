/*
 * Turns the inner rectangle, the picture sizes and the scroll distance into an ordered list of
 * fills and picture rectangles; it paints nothing itself. A picture larger than the inner
 * rectangle is limited to it and a smaller one is centred. During a scroll the current picture is
 * squeezed towards the top while the next one grows from the bottom edge.
 */
#include "shell/c256color/billboard_layout.h"

#include <algorithm>

namespace postbox {

std::vector<BillboardPaintStep> billboardPaintSteps(const QRect& inner, bool scrolling, int k, QSize current,
                                                    std::optional<QSize> next) {
    using Step = BillboardPaintStep;
    const int l = inner.x();
    const int t = inner.y();
    const int b = inner.y() + inner.height();
    const int hi = inner.height();
    const int wi = inner.width();

    const int h = std::min(current.height(), hi);
    const int w = std::min(current.width(), wi);
    int x = l + (wi - w) / 2;
    int y = t + (hi - h) / 2;
    if (x < 0) x = l;
    if (y < 0) y = t;

    std::vector<Step> steps;
    if (!scrolling) {
        if (x != l || y != t) steps.push_back({Step::FillWhite, inner});
        steps.push_back({Step::DrawCurrent, QRect(x, y, w, h)});
        return steps;
    }
    // hi divides every scaled value below, so a rectangle without rows ends here.
    if (hi <= 0) return steps;

    // The current picture shrinks into the top r rows.
    const int r = hi - k;
    if (r > 0) {
        // Margin and height shrink in the same ratio: with hi 100, h 60 and k 25, r is 75, the
        // margin 20 becomes 15 and the height 45.
        int y1 = t + ((hi - h) / 2) * r / hi;
        if (y1 < 0) y1 = t;
        const int h1 = h * r / hi;
        if (h1 != r || wi != w) steps.push_back({Step::FillWhite, QRect(l, t, wi, r)});
        steps.push_back({Step::DrawCurrent, QRect(x, y1, w, h1)});
    }

    // The next picture grows from the bottom, 4 rows below it (the groove).
    const int r2 = k - 4;
    // For k up to 4 only the groove has come in, so there is no next picture to draw.
    if (r2 > 0 && next) {
        const int h2 = std::min(next->height(), hi);
        const int w2 = std::min(next->width(), wi);
        const int x2 = l + (wi - w2) / 2;
        // With hi 100, h2 60 and k 29, r2 is 25: the picture starts 20 rows above b and is 15
        // high.
        const int y2 = b - r2 + ((hi - h2) / 2) * r2 / hi;
        const int h3 = h2 * r2 / hi;
        if (h3 != r2 || wi != w2) steps.push_back({Step::FillWhite, QRect(l, b - r2, wi, r2)});
        steps.push_back({Step::DrawNext, QRect(x2, y2, w2, h3)});
    }
    return steps;
}

}  // namespace postbox
