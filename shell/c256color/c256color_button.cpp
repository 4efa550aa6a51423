/*
 * Loads up to four bitmaps for a push button and paints the one that suits its state.
 * LoadBitmaps() also points the key colour's index at the button face, so that those pixels blend
 * with the face that paintEvent() fills in behind the bitmap. This needs a palette owner to exist
 * at loading time, because the index tables are made then. The state is read afresh at each paint
 * through shownBitmap().
 */
#include "shell/c256color/c256color_button.h"

#include "shell/c256color/button_drawing.h"
#include "shell/c256color/c256color_dialog.h"
#include "shell/c256color/frame_fills.h"
#include "shell/c256color/index_table.h"
#include "shell/c256color/shared_palette.h"

#include <QPainter>

namespace postbox {

C256ColorButton::C256ColorButton(QWidget* parent) : QPushButton(parent) {}

C256ColorButton::~C256ColorButton() { freeBitmaps(); }

void C256ColorButton::freeBitmaps() {
    normal_.Free();
    pressed_.Free();
    focused_.Free();
    disabled_.Free();
}

bool C256ColorButton::LoadBitmaps(int normal, int pressed, int focused, int disabled) {
    // The old bitmaps go first, so when the normal one fails to load the button is left with none
    // and paints only its face and frame.
    freeBitmaps();
    if (!normal_.LoadFromResource(normal)) return false;

    // A true-colour display has no system colours in the palette: the face
    // colour is added to it so that the key colour shows as exactly that.
    // Without a palette owner there are no index tables to point at it.
    const QColor faceColour = FramePalette::application().face;
    const PaletteEntry faceEntry{static_cast<std::uint8_t>(faceColour.red()),
                                 static_cast<std::uint8_t>(faceColour.green()),
                                 static_cast<std::uint8_t>(faceColour.blue()), 0};
    // The value -1 means there is no face entry, and showKeyAsFace then leaves the tables alone.
    const int face = C256ColorDialog::paletteOwner() ? C256ColorDialog::sharedPalette().entryFor(faceEntry) : -1;
    // The key is taken from the normal bitmap alone and applied to all four, so the others must
    // use the same index for their background.
    const int key = normal_.firstPixelByte().value_or(0);
    const auto showKeyAsFace = [&](C256ColorDib& dib) {
        // This changes the mapping, not the pixels: with key 7, every pixel of index 7 shows the
        // face colour, including those inside the picture.
        if (IndexTable* table = dib.indexTable(); table && face >= 0)
            table->indices[static_cast<std::size_t>(key)] = static_cast<std::uint16_t>(face);
    };
    showKeyAsFace(normal_);

    bool all = true;
    const std::pair<int, C256ColorDib*> others[] = {{pressed, &pressed_}, {focused, &focused_}, {disabled, &disabled_}};
    for (const auto& [number, dib] : others) {
        if (number == 0) continue;
        if (!dib->LoadFromResource(number)) {
            // One failure does not stop the rest; the bitmap stays unloaded, and
            // chooseButtonBitmap() passes over it.
            all = false;
            continue;
        }
        showKeyAsFace(*dib);
    }
    update();
    return all;
}

const C256ColorDib& C256ColorButton::shownBitmap() const {
    const ButtonLook look{isDown(), hasFocus(), !isEnabled()};
    const ButtonBitmapsLoaded loaded{pressed_.isLoaded(), focused_.isLoaded(), disabled_.isLoaded()};
    switch (chooseButtonBitmap(look, loaded)) {
    case ButtonBitmap::Pressed:
        return pressed_;
    case ButtonBitmap::Focused:
        return focused_;
    case ButtonBitmap::Disabled:
        return disabled_;
    case ButtonBitmap::Normal:
        break;
    }
    return normal_;
}

void C256ColorButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const FramePalette colours = FramePalette::application();
    // Around a smaller bitmap the button shows its face, as the key colour does.
    painter.fillRect(rect(), colours.face);

    const C256ColorDib& bitmap = shownBitmap();
    // With nothing loaded the size is 0 by 0 and Draw() returns without painting.
    const QPoint at = buttonBitmapOrigin(size(), QSize(bitmap.width(), bitmap.height()));
    bitmap.Draw(painter, at.x(), at.y());

    // The frame is painted last, since a bitmap as large as the button would otherwise cover it.
    for (const FrameFill& fill : frameFills(rect(), isDown() ? pressedButtonColours : raisedButtonColours))
        painter.fillRect(fill.rect, colours[fill.colour]);
}

}  // namespace postbox
