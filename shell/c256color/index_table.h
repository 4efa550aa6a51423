#pragma once
// The table that maps a bitmap's colour indices to shared palette entries: a
// copy of the bitmap's 40-byte information header, then one 16-bit palette
// index per colour-table entry.

#include <array>
#include <cstdint>

namespace postbox {

struct IndexTable {
    // An index that has no palette slot yet (the palette was full).
    static constexpr std::uint16_t noSlot = 256;

    std::array<std::uint8_t, 40> header{};
    std::array<std::uint16_t, 256> indices{};
};

static_assert(sizeof(IndexTable) == 552, "the index block is 552 bytes");

}  // namespace postbox
