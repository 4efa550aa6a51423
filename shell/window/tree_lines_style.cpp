#include "shell/window/tree_lines_style.h"

#include <QPainter>
#include <QStyleOption>

namespace postbox {

TreeLinesStyle::TreeLinesStyle() : QProxyStyle() {}

void TreeLinesStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const
{
    if (element != PE_IndicatorBranch) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // No expand buttons: only the lines. The branch cell is the indentation
    // beside an item; the line runs down from the item above and, when the
    // item has a sibling below, on to it.
    const QRect& r = option->rect;
    const int x = r.left() + r.width() / 2;
    const int y = r.top() + r.height() / 2;
    painter->save();
    painter->setPen(QPen(option->palette.color(QPalette::Dark), 1, Qt::DotLine));
    if (option->state & State_Item) {
        painter->drawLine(x, y, r.right(), y);
        painter->drawLine(x, r.top(), x, (option->state & State_Sibling) ? r.bottom() : y);
    } else if (option->state & State_Sibling) {
        painter->drawLine(x, r.top(), x, r.bottom());
    }
    painter->restore();
}

}  // namespace postbox
