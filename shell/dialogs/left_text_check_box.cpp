/*
 * Paints a check box mirrored, with the text at the left and the indicator at the right. boxRect
 * places the indicator, textRect takes what is left of it, and paintEvent draws from both.
 */
#include "shell/dialogs/left_text_check_box.h"

#include <QStyleOptionButton>
#include <QStylePainter>

namespace postbox {

namespace {
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic;
}  // namespace

LeftTextCheckBox::LeftTextCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

QRect LeftTextCheckBox::boxRect() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style's box, moved from the left end to the right end.
    QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    // QRect::right() is the last column inside, so the box ends flush with the control.
    box.moveRight(rect().right());
    return box;
}

QRect LeftTextCheckBox::textRect() const
{
    QRect text = rect();
    // With the box's left at 87 and a spacing of 6, the text ends at column 80, leaving 81 to 86
    // free.
    text.setRight(boxRect().left() - 1 - style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this));
    return text;
}

void LeftTextCheckBox::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    QStyleOptionButton box = option;
    box.rect = boxRect();
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, box);
    const QRect text = textRect();
    painter.drawItemText(text, kTextFlags, option.palette, isEnabled(), option.text, QPalette::WindowText);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        // The focus frame hugs the text, one pixel wider on each side, and is clipped to stay
        // within the control.
        focus.rect = style()->itemTextRect(fontMetrics(), text, kTextFlags, isEnabled(), option.text)
                         .adjusted(-1, 0, 1, 0)
                         .intersected(rect());
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

bool LeftTextCheckBox::hitButton(const QPoint& pos) const
{
    return rect().contains(pos);
}

}  // namespace postbox
