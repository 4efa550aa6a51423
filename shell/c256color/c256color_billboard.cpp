/*
 * Shows a list of pictures in turn inside a sunken frame. Start() sets the timer going, its events
 * reach tick(), and that advances state_ and asks for a repaint when the state calls for one.
 * paintEvent() reads the same state, draws the frame and then carries out the steps from
 * billboardPaintSteps(). At least one picture must be added before Start(), and the pictures must
 * outlive their use here, as only pointers are kept.
 */
#include "shell/c256color/c256color_billboard.h"

#include "shell/c256color/billboard_layout.h"
#include "shell/c256color/c256color_dib.h"
#include "shell/c256color/frame_fills.h"

#include <QPainter>
#include <QTimerEvent>

namespace postbox {

namespace {
constexpr int initialPictureSlots = 10;
constexpr int frameInset = 2;
}  // namespace

C256ColorBillboard::C256ColorBillboard(QWidget* parent) : QFrame(parent) {
    pictures_.reserve(initialPictureSlots);
}

C256ColorBillboard::~C256ColorBillboard() { timer_.stop(); }

bool C256ColorBillboard::AddBitmap(C256ColorDib* picture) {
    if (!picture) return false;
    pictures_.append(picture);
    return true;
}

bool C256ColorBillboard::Start() {
    // The state refuses an empty list or a second start, so the timer is started only once.
    if (!state_.start(static_cast<int>(pictures_.size()))) return false;
    timer_.start(tickMilliseconds, this);
    return true;
}

void C256ColorBillboard::tick() {
    // A hidden billboard keeps counting; update() does nothing for it.
    if (state_.tick(static_cast<int>(pictures_.size()), height())) update();
}

void C256ColorBillboard::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timer_.timerId()) {
        tick();
        return;
    }
    QFrame::timerEvent(event);
}

int C256ColorBillboard::DrawFrame(QPainter& painter, QRect& rect) const {
    const FramePalette colours = FramePalette::application();
    // Both sets of fills are computed from the outer rectangle, so they must come before the
    // adjustment below.
    for (const FrameFill& fill : frameFills(rect, sunkenBillboardColours))
        painter.fillRect(fill.rect, colours[fill.colour]);
    if (state_.state() == BillboardState::Scrolling) {
        for (const FrameFill& fill : grooveFills(rect, static_cast<int>(state_.counter())))
            painter.fillRect(fill.rect, colours[fill.colour]);
    }
    rect.adjust(frameInset, frameInset, -frameInset, -frameInset);
    return frameInset;
}

void C256ColorBillboard::paintEvent(QPaintEvent*) {
    const std::optional<int> current = state_.current();
    // There is no current picture until Start() has succeeded, and at a height of 4 or less the
    // two insets leave no row inside.
    if (!isVisible() || !current || height() <= 4) return;
    // value() gives a null pointer for a position outside the list.
    const C256ColorDib* picture = pictures_.value(*current);
    if (!picture) return;
    // After a scroll this still holds the position scrolled to; the layout ignores it while
    // holding.
    const std::optional<int> nextAt = state_.next();
    const C256ColorDib* next = nextAt ? pictures_.value(*nextAt) : nullptr;

    QPainter painter(this);
    QRect inner = rect();
    DrawFrame(painter, inner);

    const bool scrolling = state_.state() == BillboardState::Scrolling;
    const auto sizeOf = [](const C256ColorDib& dib) { return QSize(dib.width(), dib.height()); };
    const auto steps = billboardPaintSteps(inner, scrolling, static_cast<int>(state_.counter()), sizeOf(*picture),
                                           next ? std::optional<QSize>(sizeOf(*next)) : std::nullopt);
    for (const BillboardPaintStep& step : steps) {
        const QRect& r = step.rect;
        switch (step.kind) {
        case BillboardPaintStep::FillWhite:
            painter.fillRect(r, Qt::white);
            break;
        case BillboardPaintStep::DrawCurrent:
            // Draw() takes exclusive right and bottom edges, whereas QRect::right() would be one
            // pixel less than x + width.
            picture->Draw(painter, r.x(), r.y(), r.x() + r.width(), r.y() + r.height());
            break;
        case BillboardPaintStep::DrawNext:
            // next cannot be null here, because a DrawNext step arises only when its size was
            // passed to the layout.
            next->Draw(painter, r.x(), r.y(), r.x() + r.width(), r.y() + r.height());
            break;
        }
    }
}

}  // namespace postbox
