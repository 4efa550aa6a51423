#pragma once
// One 8-bit bitmap from the program's resources, with the table that maps its
// colour indices to entries of the shared palette. Draws 1:1 or stretched.

#include <QByteArray>
#include <QImage>
#include <QPainter>

#include <memory>
#include <optional>

namespace postbox {

class BmpView;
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
    // The same for a bitmap file's bytes.
    bool LoadFromBytes(const QByteArray& file);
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

    // The parsed bitmap, none when nothing is loaded.
    const BmpView* view() const;
    // The index table, none when nothing is loaded or none could be made.
    IndexTable* indexTable() const;
    // The first byte of the pixel data: in an 8-bit bitmap the colour index of
    // its bottom-left pixel.
    std::optional<int> firstPixelByte() const;
    // The picture in the colours it is drawn in now; null when nothing is loaded.
    QImage image() const;

private:
    QByteArray file_;
    std::unique_ptr<BmpView> view_;
    std::unique_ptr<IndexTable> table_;
    // The pixels; the colour table is refreshed from the shared palette each draw.
    mutable QImage pixels_;
};

}  // namespace postbox
