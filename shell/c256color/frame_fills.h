#pragma once
// The 3-D frames that the button and the billboard draw: eight 1-pixel-wide
// solid fills, and the billboard's groove between two scrolling pictures.

#include <QColor>
#include <QRect>

#include <array>
#include <vector>

namespace postbox {

enum class FrameColour { Face, Shadow, Highlight, Black };

struct FrameFill {
    QRect rect;
    FrameColour colour;
    friend bool operator==(const FrameFill&, const FrameFill&) = default;
};

using FrameColours = std::array<FrameColour, 8>;

// The button raised, the button pressed, and the billboard's sunken frame.
extern const FrameColours raisedButtonColours;
extern const FrameColours pressedButtonColours;
extern const FrameColours sunkenBillboardColours;

// The eight fills, in drawing order, for the rectangle `rect` (right and bottom
// exclusive as QRect::x() + width() and y() + height()).
std::array<FrameFill, 8> frameFills(const QRect& rect, const FrameColours& colours);

// The groove between the two pictures of a scroll, for the frame rectangle and
// the scroll distance: at most a highlight line, a face band and a shadow line.
std::vector<FrameFill> grooveFills(const QRect& rect, int distance);

// The application palette's colours for the frame colours.
struct FramePalette {
    QColor face;
    QColor shadow;
    QColor highlight;
    QColor black{Qt::black};

    static FramePalette application();
    QColor operator[](FrameColour colour) const;
};

}  // namespace postbox
