/*
 * Holds two stateless calculations for painting a push button, the choice of bitmap and its
 * top-left corner.
 */
#include "shell/c256color/button_drawing.h"

namespace postbox {

ButtonBitmap chooseButtonBitmap(const ButtonLook& look, const ButtonBitmapsLoaded& loaded) {
    // A state without its bitmap falls through, so a pressed and focused button with only a
    // focused bitmap shows that one.
    if (look.pressed && loaded.pressed) return ButtonBitmap::Pressed;
    if (look.focused && loaded.focused) return ButtonBitmap::Focused;
    if (look.disabled && loaded.disabled) return ButtonBitmap::Disabled;
    return ButtonBitmap::Normal;
}

QPoint buttonBitmapOrigin(QSize client, QSize bitmap) {
    // A width of 20 in 31 starts at 5; the odd pixel falls on the right.
    const int x = bitmap.width() < client.width() ? (client.width() - bitmap.width()) / 2 : 0;
    const int y = bitmap.height() < client.height() ? (client.height() - bitmap.height()) / 2 : 0;
    return QPoint(x, y);
}

}  // namespace postbox
