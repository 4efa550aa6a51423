#include "shell/c256color/c256color_dialog.h"

#include "shell/c256color/merge_bitmap_colors.h"
#include "shell/c256color/shared_palette.h"

#include <QEvent>

#include <vector>

namespace postbox {

namespace {

C256ColorDialog* owner = nullptr;

// The display's hardware palette. Displays here are true-colour and have none,
// so the shared palette starts empty and holds exactly the bitmaps' colours.
std::vector<PaletteEntry> systemPaletteEntries() { return {}; }

}  // namespace

C256ColorDialog::C256ColorDialog(QWidget* parent) : QDialog(parent) {
    if (!owner) owner = this;
}

C256ColorDialog::~C256ColorDialog() {
    if (owner == this) owner = nullptr;
}

bool C256ColorDialog::OnInitDialog() {
    if (owner == this) sharedPalette().reset(systemPaletteEntries());
    return true;
}

bool C256ColorDialog::RealizeOnActivate() {
    // Nothing to realise on a true-colour display: repaint with the palette's colours.
    if (isVisible()) repaint();
    return true;
}

void C256ColorDialog::RealizeOnPaletteChange(QWidget* changedBy) {
    if (changedBy != this) RealizeOnActivate();
}

C256ColorDialog* C256ColorDialog::paletteOwner() { return owner; }

SharedPalette& C256ColorDialog::sharedPalette() {
    static SharedPalette palette;
    return palette;
}

std::unique_ptr<IndexTable> C256ColorDialog::MergeBitmapColors(const BmpView& bitmap) {
    return mergeBitmapColors(sharedPalette(), bitmap);
}

void C256ColorDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        RealizeOnActivate();
    } else if (event->type() == QEvent::PaletteChange) {
        RealizeOnPaletteChange(nullptr);
    }
}

}  // namespace postbox
