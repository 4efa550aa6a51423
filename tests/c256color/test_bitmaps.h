#pragma once
// The bitmaps compiled into the tests' resources as ":/bitmaps/<number>.bmp",
// shared by the program that writes them and the tests that read them.

#include "bmp_fixture.h"

namespace postbox::test {

// Button bitmaps, 12 x 8: key colour magenta everywhere the picture is not.
constexpr int buttonNormal = 9001;   // a blue block, and a green right-hand column
constexpr int buttonPressed = 9002;  // a white block one pixel lower
constexpr int backdrop = 9010;       // 64 x 48, 4 x 4 blocks of 192 different colours

constexpr QRgb keyColour = 0xffff00ff;
constexpr QRgb blue = 0xff0000ff;
constexpr QRgb green = 0xff00ff00;
constexpr QRgb white = 0xffffffff;

BmpFixture buttonBitmap(bool pressed);
BmpFixture backdropBitmap();
// The colour of the backdrop's pixel (x, y).
QRgb backdropColour(int x, int y);

}  // namespace postbox::test
