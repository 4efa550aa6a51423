#include "shell/c256color/c256color_dialog.h"

namespace postbox {

namespace {
C256ColorDialog* owner = nullptr;
}

C256ColorDialog::C256ColorDialog(QWidget* parent) : QDialog(parent) {
    if (!owner) owner = this;
}

C256ColorDialog::~C256ColorDialog() {
    if (owner == this) owner = nullptr;
}

bool C256ColorDialog::OnInitDialog() { return true; }

bool C256ColorDialog::RealizeOnActivate() {
    update();
    return true;
}

void C256ColorDialog::RealizeOnPaletteChange(QWidget* changedBy) {
    if (changedBy != this) RealizeOnActivate();
}

C256ColorDialog* C256ColorDialog::paletteOwner() { return owner; }

}  // namespace postbox
