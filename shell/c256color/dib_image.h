#pragma once
// The picture of a bitmap as Qt draws it: its pixels as an 8-bit indexed image
// whose colours come from the shared palette through the index table, or from
// the bitmap's own colour table when it has no index table.

#include "shell/c256color/bmp_view.h"
#include "shell/c256color/index_table.h"
#include "shell/c256color/shared_palette.h"

#include <QImage>
#include <QList>

namespace postbox {

// The bitmap's pixels, top row first, in an Indexed8 image with 256 colours
// (all black until a colour table is set).
QImage dibPixels(const BmpView& bitmap);

// 256 colours, one per colour index. With a table, index i shows palette entry
// table.indices[i]; an index beyond the palette, and every index without a
// table, shows the bitmap's own colour i (black beyond its colour table).
QList<QRgb> dibColourTable(const BmpView& bitmap, const IndexTable* table, const SharedPalette& palette);

}  // namespace postbox
