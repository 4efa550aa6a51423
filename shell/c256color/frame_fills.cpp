/*
 * Computes 3-D frames and the scroll groove as lists of solid rectangles tagged with a symbolic
 * colour, without painting anything. A FrameColours array gives the colours slot by slot, and
 * FramePalette turns each symbolic colour into a real one.
 */
#include "shell/c256color/frame_fills.h"

#include <QApplication>
#include <QPalette>

namespace postbox {

using enum FrameColour;

// The slots follow the drawing order in frameFills: inner right and bottom, outer top and left,
// outer bottom and right, inner top and left.
const FrameColours raisedButtonColours{Shadow, Shadow, Highlight, Highlight, Black, Black, Face, Face};
const FrameColours pressedButtonColours{Face, Face, Black, Black, Highlight, Highlight, Shadow, Shadow};
const FrameColours sunkenBillboardColours{Face, Face, Shadow, Shadow, Highlight, Highlight, Black, Black};

// The order matters because fills overlap at corners. For a 10 by 10 rectangle at the origin, fill
// 1 covers x 1 to 9 at y 8; later fill 5 repaints x 9 and fill 7 repaints x 1.
std::array<FrameFill, 8> frameFills(const QRect& rect, const FrameColours& c) {
    const int l = rect.x();
    const int t = rect.y();
    const int r = rect.x() + rect.width();
    const int b = rect.y() + rect.height();
    return {{
        {QRect(r - 2, t + 1, 1, b - t - 1), c[0]},
        {QRect(l + 1, b - 2, r - l - 1, 1), c[1]},
        {QRect(l, t, r - l, 1), c[2]},
        {QRect(l, t, 1, b - t), c[3]},
        {QRect(l + 1, b - 1, r - l, 1), c[4]},
        {QRect(r - 1, t + 1, 1, b - t), c[5]},
        {QRect(l + 1, t + 1, r - l - 2, 1), c[6]},
        {QRect(l + 1, t + 1, 1, b - t - 2), c[7]},
    }};
}

std::vector<FrameFill> grooveFills(const QRect& rect, int distance) {
    const int l = rect.x();
    const int r = rect.x() + rect.width();
    const int h = rect.height();
    // With h 50 and distance 20, s is 28: highlight on row 28, face on 29 and 30, shadow on 31.
    const int s = h - distance - 2;
    std::vector<FrameFill> fills;
    if (2 <= s && s < h - 2) fills.push_back({QRect(l + 1, s, r - l - 1, 1), Highlight});

    int y = s + 1;
    int n = 2;
    // The face band must keep off the frame's top two rows, so a band starting at row 1 shrinks to
    // row 2 alone.
    if (y == 1) {
        y = 2;
        n = 1;
    } else if (y <= 0 || y >= h - 1) {
        n = 0;
    } else if (y == h - 2) {
        n = 1;
    }
    if (n > 0) fills.push_back({QRect(l, y, r - l + 1, n), Face});

    if (2 <= s + 3 && s + 3 < h - 2) fills.push_back({QRect(l + 1, s + 3, r - l - 1, 1), Shadow});
    return fills;
}

FramePalette FramePalette::application() {
    const QPalette palette = QApplication::palette();
    return FramePalette{palette.color(QPalette::Button), palette.color(QPalette::Dark),
                        palette.color(QPalette::Light)};
}

QColor FramePalette::operator[](FrameColour colour) const {
    switch (colour) {
    case Face:
        return face;
    case Shadow:
        return shadow;
    case Highlight:
        return highlight;
    case Black:
        break;
    }
    return black;
}

}  // namespace postbox
