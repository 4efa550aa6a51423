#pragma once
// The wizard's picture: a push button that shows a bitmap and does nothing.

#include <QPixmap>
#include <QPushButton>

namespace postbox::setup {

// Where a picture of the given size sits in a button: centred, never scaled.
QPoint pictureOrigin(const QSize& button, const QSize& picture);

class PictureButton : public QPushButton {
public:
    explicit PictureButton(QWidget* parent);
    // A null pixmap draws nothing but the button's face.
    void setPicture(const QPixmap& picture);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
};

}  // namespace postbox::setup
