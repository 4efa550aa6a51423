"""Byte layouts of the two picture formats the programs load: Windows BMP
(BITMAPFILEHEADER, 40-byte BITMAPINFOHEADER, colour table, bottom-up rows
padded to 4 bytes) and ICO (directory, then per image a BMP info header with
the doubled height, colour table, XOR pixels and the 1-bit AND mask)."""

import struct

PELS_PER_METRE = 2835  # 72 dots per inch


def _row_bytes(width, bits):
    return (width * bits + 31) // 32 * 4


def _pack_rows(width, height, bits, pixels):
    """Packs row-major, top-down indices into bottom-up rows padded to 4 bytes."""
    stride = _row_bytes(width, bits)
    out = bytearray()
    for y in range(height - 1, -1, -1):
        row = pixels[y * width:(y + 1) * width]
        if bits == 8:
            packed = bytearray(row)
        elif bits == 4:
            packed = bytearray()
            for x in range(0, width, 2):
                high = row[x]
                low = row[x + 1] if x + 1 < width else 0
                packed.append(high << 4 | low)
        elif bits == 1:
            packed = bytearray()
            for x in range(0, width, 8):
                byte = 0
                for bit, value in enumerate(row[x:x + 8]):
                    byte |= (value & 1) << (7 - bit)
                packed.append(byte)
        else:
            raise ValueError(f"unsupported depth {bits}")
        packed.extend(b"\0" * (stride - len(packed)))
        out += packed
    return bytes(out)


def _info_header(width, height, bits, colours, image_size):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, image_size,
                       PELS_PER_METRE, PELS_PER_METRE, colours, 0)


def _colour_table(colours):
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in colours)


def _check(width, height, bits, colours, pixels):
    if len(pixels) != width * height:
        raise ValueError("pixel count does not match the size")
    if len(colours) > 1 << bits:
        raise ValueError("too many colours for the depth")
    if pixels and max(pixels) >= len(colours):
        raise ValueError("a pixel names a colour outside the table")


def bmp(width, height, bits, colours, pixels):
    """A BMP file: colours are (r, g, b), pixels row-major indices from the top."""
    _check(width, height, bits, colours, pixels)
    data = _pack_rows(width, height, bits, pixels)
    table = _colour_table(colours)
    offset = 14 + 40 + len(table)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    return header + _info_header(width, height, bits, len(colours), len(data)) + table + data


def ico(images):
    """An ICO file of 16-colour images: each (size, colours, pixels, transparent)
    with transparent a row-major list of 0/1 for the AND mask."""
    blobs = []
    for size, colours, pixels, transparent in images:
        _check(size, size, 4, colours, pixels)
        colours = list(colours) + [(0, 0, 0)] * (16 - len(colours))
        xor = _pack_rows(size, size, 4, [0 if t else p for p, t in zip(pixels, transparent)])
        mask = _pack_rows(size, size, 1, transparent)
        blobs.append((size, _info_header(size, size * 2, 4, 16, len(xor) + len(mask))
                      + _colour_table(colours) + xor + mask))
    out = struct.pack("<HHH", 0, 1, len(blobs))
    offset = 6 + 16 * len(blobs)
    for size, blob in blobs:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 16, 0, 1, 4, len(blob), offset)
        offset += len(blob)
    return out + b"".join(blob for _, blob in blobs)
