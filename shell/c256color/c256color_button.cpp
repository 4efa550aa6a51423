#include "shell/c256color/c256color_button.h"

namespace postbox {

C256ColorButton::C256ColorButton(QWidget* parent) : QPushButton(parent) {}
C256ColorButton::~C256ColorButton() = default;
bool C256ColorButton::LoadBitmaps(int, int, int, int) { return false; }

}  // namespace postbox
