#pragma once
// The tree's look: dotted lines that join each message to its postbox, as the
// tree's template asks for, whatever the desktop's own style draws there.

#include <QProxyStyle>

namespace postbox {

class TreeLinesStyle : public QProxyStyle {
    Q_OBJECT
public:
    TreeLinesStyle();
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

}  // namespace postbox
