#pragma once
// Merges the colours that an 8-bit bitmap uses into the shared palette and
// returns the table mapping its colour indices to palette entries.

#include "shell/c256color/bmp_view.h"
#include "shell/c256color/index_table.h"
#include "shell/c256color/shared_palette.h"

#include <memory>

namespace postbox {

// Colours the bitmap's pixels use are matched exactly among the entries the
// palette had before, else appended while the palette has fewer than 256
// entries, else mapped to the nearest entry. Unused colour-table entries map to
// index 0. None for bitmaps that are not 8-bit or have no colour table. The
// header part of the table is left zero for the caller to fill.
std::unique_ptr<IndexTable> mergeBitmapColors(SharedPalette& palette, const BmpView& bitmap);

}  // namespace postbox
