#include "setup/programs_tree_style.h"

#include <QPainter>
#include <QStyleOption>

namespace postbox::setup {

namespace {

constexpr int kButtonHalf = 4;  // the expand button is 9 by 9 pixels

// A boxed plus (closed) or minus (open) centred on x, y.
void drawExpandButton(QPainter& painter, const QPalette& palette, int x, int y, bool open)
{
    const QRect box(x - kButtonHalf, y - kButtonHalf, 2 * kButtonHalf, 2 * kButtonHalf);
    painter.setPen(QPen(palette.color(QPalette::Dark), 1, Qt::SolidLine));
    painter.fillRect(box, palette.color(QPalette::Base));
    painter.drawRect(box);
    painter.setPen(QPen(palette.color(QPalette::Text), 1, Qt::SolidLine));
    painter.drawLine(x - 2, y, x + 2, y);
    if (!open)
        painter.drawLine(x, y - 2, x, y + 2);
}

}  // namespace

ProgramsTreeStyle::ProgramsTreeStyle() : QProxyStyle() {}

void ProgramsTreeStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                      const QWidget* widget) const
{
    if (element != PE_IndicatorBranch) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // The branch cell is the indentation beside an item: the line runs down
    // from the item above and, when the item has a sibling below, on to it;
    // a cell left of the item only carries an ancestor's line on.
    const QRect& r = option->rect;
    const int x = r.left() + r.width() / 2;
    const int y = r.top() + r.height() / 2;
    painter->save();
    painter->setPen(QPen(option->palette.color(QPalette::Dark), 1, Qt::DotLine));
    if (option->state & State_Item) {
        painter->drawLine(x, y, r.right(), y);
        painter->drawLine(x, r.top(), x, (option->state & State_Sibling) ? r.bottom() : y);
        if (option->state & State_Children)
            drawExpandButton(*painter, option->palette, x, y, (option->state & State_Open) != 0);
    } else if (option->state & State_Sibling) {
        painter->drawLine(x, r.top(), x, r.bottom());
    }
    painter->restore();
}

}  // namespace postbox::setup
