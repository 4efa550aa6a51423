#pragma once
// A picture control that holds each of its pictures for a while, then scrolls
// vertically to the next.

#include "shell/c256color/billboard_state.h"

#include <QBasicTimer>
#include <QFrame>
#include <QList>

namespace postbox {

class C256ColorDib;

class C256ColorBillboard : public QFrame {
    Q_OBJECT
public:
    // The timer's period.
    static constexpr int tickMilliseconds = 100;

    explicit C256ColorBillboard(QWidget* parent = nullptr);
    ~C256ColorBillboard() override;

    // Appends a picture (not owned); false for none.
    bool AddBitmap(C256ColorDib* picture);
    // Starts the 100 ms timer; false when already started or without pictures.
    bool Start();

    // One timer tick: counts, changes state, and repaints at the end of a hold
    // and on every tick of a scroll.
    void tick();
    const BillboardState& billboardState() const { return state_; }

    // The sunken frame on the rectangle, and while scrolling the groove between
    // the pictures; moves the rectangle's sides 2 pixels inwards and returns 2.
    virtual int DrawFrame(QPainter& painter, QRect& rect) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    BillboardState state_;
    QList<C256ColorDib*> pictures_;
    QBasicTimer timer_;
};

}  // namespace postbox
