/*
 * Paints the style's button face and, when a picture is set, the picture centred on it.
 */
#include "setup/picture_button.h"

#include <QPainter>
#include <QStyleOptionButton>

namespace postbox::setup {

QPoint pictureOrigin(const QSize& button, const QSize& picture)
{
    // A picture larger than the button gets a negative origin and is cut on both sides: 100 wide
    // in 80 starts at -10.
    return QPoint((button.width() - picture.width()) / 2, (button.height() - picture.height()) / 2);
}

PictureButton::PictureButton(QWidget* parent) : QPushButton(parent)
{
    setAutoDefault(false);
}

void PictureButton::setPicture(const QPixmap& picture)
{
    picture_ = picture;
    update();
}

void PictureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, this);
    // Size in logical pixels, to match size() on high-density screens.
    if (!picture_.isNull())
        painter.drawPixmap(pictureOrigin(size(), picture_.deviceIndependentSize().toSize()), picture_);
}

}  // namespace postbox::setup
