#pragma once
// A check box whose text stands left of its box: the text starts at the
// control's left edge, as the labels above it do, and the box sits at the
// control's right end. A click anywhere on the control toggles it.

#include <QCheckBox>

namespace postbox {

class LeftTextCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit LeftTextCheckBox(const QString& text, QWidget* parent = nullptr);

    // Where the box and the text are drawn, in the control's coordinates.
    QRect boxRect() const;
    QRect textRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

}  // namespace postbox
