#pragma once
// An owner-drawn push button that shows one of four bitmaps by its state inside
// a 3-D frame; the normal bitmap's key colour shows as the button face.

#include "shell/c256color/c256color_dib.h"

#include <QPushButton>

namespace postbox {

class C256ColorButton : public QPushButton {
    Q_OBJECT
public:
    explicit C256ColorButton(QWidget* parent = nullptr);
    ~C256ColorButton() override;

    // Bitmap resource numbers; 0 means none for the last three. True when every
    // requested bitmap was loaded.
    bool LoadBitmaps(int normal, int pressed = 0, int focused = 0, int disabled = 0);

    // The bitmap the button shows in its present state.
    const C256ColorDib& shownBitmap() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void freeBitmaps();

    C256ColorDib normal_;
    C256ColorDib pressed_;
    C256ColorDib focused_;
    C256ColorDib disabled_;
};

}  // namespace postbox
