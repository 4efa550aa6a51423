#pragma once
// One 8-bit bitmap from the program's resources, with the table that maps its
// colour indices to entries of the shared palette. Draws 1:1 or stretched.

#include <QByteArray>
#include <QPainter>

#include <memory>

namespace postbox {

struct IndexTable;

class C256ColorDib {
public:
    C256ColorDib();
    ~C256ColorDib();
    C256ColorDib(const C256ColorDib&) = delete;
    C256ColorDib& operator=(const C256ColorDib&) = delete;

    // Loads bitmap resource ":/bitmaps/<number>.bmp" and asks the palette owner
    // for its index table. False when the resource is missing or unreadable.
    bool LoadFromResource(int number);
    // Frees the index table; the bitmap becomes empty.
    void Free();

    // Natural size with the top-left corner at (x, y).
    int Draw(QPainter& painter, int x, int y) const;
    // Into the rectangle; 1:1 when it has the bitmap's size, else stretched
    // without blending. The number of scan lines drawn, 0 when nothing is loaded.
    int Draw(QPainter& painter, int left, int top, int right, int bottom) const;

    bool isLoaded() const;
    int width() const;
    int height() const;
};

}  // namespace postbox
