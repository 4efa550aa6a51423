#include "shell/c256color/c256color_dib.h"

namespace postbox {

C256ColorDib::C256ColorDib() = default;
C256ColorDib::~C256ColorDib() = default;
bool C256ColorDib::LoadFromResource(int) { return false; }
void C256ColorDib::Free() {}
int C256ColorDib::Draw(QPainter&, int, int) const { return 0; }
int C256ColorDib::Draw(QPainter&, int, int, int, int) const { return 0; }
bool C256ColorDib::isLoaded() const { return false; }
int C256ColorDib::width() const { return 0; }
int C256ColorDib::height() const { return 0; }

}  // namespace postbox
