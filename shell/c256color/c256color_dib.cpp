/*
 * Keeps a bitmap file's bytes together with what is derived from them: a parsed view, a QImage of
 * the pixels and, when a palette owner exists, an index table into the shared palette. Loading
 * replaces them together, and Free() empties them together. Each draw rebuilds the image's colour
 * table first, so that changes to the index table or the shared palette are taken up. A non-null
 * view_ is the mark of a loaded bitmap.
 */
#include "shell/c256color/c256color_dib.h"

#include "shell/c256color/bmp_view.h"
#include "shell/c256color/c256color_dialog.h"
#include "shell/c256color/dib_image.h"
#include "shell/c256color/index_table.h"

#include <QFile>

#include <algorithm>
#include <span>

namespace postbox {

C256ColorDib::C256ColorDib() = default;
C256ColorDib::~C256ColorDib() = default;

bool C256ColorDib::LoadFromResource(int number) {
    QFile resource(QStringLiteral(":/bitmaps/%1.bmp").arg(number));
    if (!resource.open(QIODevice::ReadOnly)) {
        // A missing resource also drops the bitmap loaded before, just as unreadable bytes do.
        Free();
        return false;
    }
    return LoadFromBytes(resource.readAll());
}

bool C256ColorDib::LoadFromBytes(const QByteArray& file) {
    Free();
    // The bytes are kept in a member because the view refers to them; they must stay unchanged as
    // long as view_ exists.
    file_ = file;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file_.constData()),
                                              static_cast<std::size_t>(file_.size()));
    std::optional<BmpView> view = BmpView::parse(bytes);
    if (!view) {
        file_.clear();
        return false;
    }
    view_ = std::make_unique<BmpView>(*view);
    pixels_ = dibPixels(*view_);
    if (C256ColorDialog* owner = C256ColorDialog::paletteOwner()) {
        table_ = owner->MergeBitmapColors(*view_);
        // The merge leaves the table's header part zero, so it is filled from the file here.
        if (table_) std::copy(view_->header().begin(), view_->header().end(), table_->header.begin());
    }
    return true;
}

void C256ColorDib::Free() {
    // The view is released before the bytes it refers to.
    table_.reset();
    view_.reset();
    pixels_ = QImage();
    file_.clear();
}

int C256ColorDib::Draw(QPainter& painter, int x, int y) const {
    return Draw(painter, x, y, x + width(), y + height());
}

int C256ColorDib::Draw(QPainter& painter, int left, int top, int right, int bottom) const {
    if (!view_) return 0;
    // pixels_ is mutable so that this const method can refresh its colours.
    pixels_.setColorTable(dibColourTable(*view_, table_.get(), C256ColorDialog::sharedPalette()));
    const QImage& picture = pixels_;
    // Right and bottom are exclusive, so equal differences mean no scaling: 10 to 42 is a width of
    // 32.
    if (right - left == width() && bottom - top == height()) {
        painter.drawImage(QPoint(left, top), picture);
        return height();
    }
    // An empty or reversed rectangle draws nothing and returns 0.
    if (right <= left || bottom <= top) return 0;
    // Plain copy: lines and columns are dropped or repeated, never blended.
    const bool smooth = painter.testRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRect(left, top, right - left, bottom - top), picture);
    // The painter belongs to the caller, so its hint is put back.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    // Counts the bitmap's own rows, not those of the target: 50 rows squeezed into 20 still return
    // 50.
    return height();
}

bool C256ColorDib::isLoaded() const { return view_ != nullptr; }
int C256ColorDib::width() const { return view_ ? view_->width() : 0; }
int C256ColorDib::height() const { return view_ ? view_->height() : 0; }
const BmpView* C256ColorDib::view() const { return view_.get(); }
IndexTable* C256ColorDib::indexTable() const { return table_.get(); }

std::optional<int> C256ColorDib::firstPixelByte() const {
    if (!view_) return std::nullopt;
    // parse() rejects a width or height of 0, so a loaded bitmap has at least one pixel byte.
    return view_->pixelData()[0];
}

QImage C256ColorDib::image() const {
    if (!view_) return QImage();
    // A deep copy keeps the caller's image independent of later draws and of Free().
    QImage picture = pixels_.copy();
    picture.setColorTable(dibColourTable(*view_, table_.get(), C256ColorDialog::sharedPalette()));
    return picture;
}

}  // namespace postbox
