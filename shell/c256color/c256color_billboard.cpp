#include "shell/c256color/c256color_billboard.h"

namespace postbox {

C256ColorBillboard::C256ColorBillboard(QWidget* parent) : QFrame(parent) {}
C256ColorBillboard::~C256ColorBillboard() = default;
bool C256ColorBillboard::AddBitmap(C256ColorDib* picture) { return picture != nullptr; }
bool C256ColorBillboard::Start() { return false; }

}  // namespace postbox
