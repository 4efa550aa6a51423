#pragma once
// The Programs tree's look: dotted lines between the items and at the root,
// and a boxed plus or minus on each folder that has folders below it, whatever
// the desktop's own style draws there.

#include <QProxyStyle>

namespace postbox::setup {

class ProgramsTreeStyle : public QProxyStyle {
    Q_OBJECT
public:
    ProgramsTreeStyle();
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

}  // namespace postbox::setup
