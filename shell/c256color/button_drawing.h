#pragma once
// The push button's draw item without the widget: which of its four bitmaps it
// shows, and where.

#include <QPoint>
#include <QSize>

namespace postbox {

enum class ButtonBitmap { Normal, Pressed, Focused, Disabled };

struct ButtonLook {
    bool pressed = false;
    bool focused = false;
    bool disabled = false;
};

struct ButtonBitmapsLoaded {
    bool pressed = false;
    bool focused = false;
    bool disabled = false;
};

// Pressed, else focused, else disabled, each only when its bitmap is loaded;
// else the normal bitmap.
ButtonBitmap chooseButtonBitmap(const ButtonLook& look, const ButtonBitmapsLoaded& loaded);

// Centred where the bitmap is smaller than the client area, else at 0: a larger
// bitmap is clipped, never scaled.
QPoint buttonBitmapOrigin(QSize client, QSize bitmap);

}  // namespace postbox
