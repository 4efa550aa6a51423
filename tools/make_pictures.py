#!/usr/bin/python3
"""Makes every bitmap and icon of both programs under resources/.

The same bytes come out on every run (fixed fonts, fixed palettes, no
dithering). All 8-bit pictures share one master palette of at most 256
colours, and every one of them carries that whole palette as its colour table,
so merging their colours into one shared palette keeps each colour exact and
gives the finger button's key colour the same index in both of its states.

    tools/make_pictures.py [--out DIR]    write the files (default: resources/)
    tools/make_pictures.py --check        exit 1 when a committed file differs
"""

import argparse
import io
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "pictures"))

NOT_RUN = 77  # what test runners take for "skipped": --check without Pillow or fonts

try:
    import bitmaps16  # noqa: E402
    import bitmaps256  # noqa: E402
    import files  # noqa: E402
    import icons  # noqa: E402
    from palettes import KEY, NearestColour, master_palette  # noqa: E402
except ImportError as missing:
    print(f"make_pictures: {missing} (Debian: python3-pil)", file=sys.stderr)
    sys.exit(NOT_RUN if "--check" in sys.argv else 1)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PNG_SIZES = (16, 32, 48, 64, 128, 256)


def eight_bit_pictures():
    """Bitmap number -> BMP bytes for 111, 112, 113, 117, 118 and 119."""
    pictures = dict(bitmaps256.banners())
    pictures[117] = bitmaps256.backdrop()
    coverage = {}
    pictures[118], coverage[118] = bitmaps256.button(pressed=False)
    pictures[119], coverage[119] = bitmaps256.button(pressed=True)
    palette = master_palette([pictures[n] for n in sorted(pictures)], exact=bitmaps256.wash_ramp())
    nearest = NearestColour(palette, excluded=[KEY])
    key = palette.index(KEY)
    out = {}
    for number, image in sorted(pictures.items()):
        pixels = nearest.indices(image)
        if number in coverage:
            pixels = [p if c else key for p, c in zip(pixels, coverage[number].getdata())]
            if pixels[(image.size[1] - 1) * image.size[0]] != key:
                raise SystemExit(f"bitmap {number}: bottom-left pixel is not the key colour")
        out[number] = files.bmp(*image.size, 8, palette, pixels)
    return out


def outputs():
    """Relative path -> file bytes, for every file this script makes."""
    out = {}
    for number, data in eight_bit_pictures().items():
        out[f"bitmaps/{number}.bmp"] = data
    out["bitmaps/100.bmp"] = files.bmp(64, 16, 4, *bitmaps16.strip())
    for number, images in icons.icons().items():
        out[f"icons/{number}.ico"] = files.ico(images)
    for size in PNG_SIZES:
        buffer = io.BytesIO()
        icons.program_png(size).save(buffer, "PNG", optimize=False)
        out[f"icons/wendmoor-postbox-{size}.png"] = buffer.getvalue()
    out["setup/105.bmp"] = files.bmp(120, 240, 4, *bitmaps16.illustration())
    out["setup/111.bmp"] = files.bmp(16, 16, 4, *bitmaps16.folder_program())
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "resources"))
    parser.add_argument("--check", action="store_true",
                        help="compare with the files in --out instead of writing them")
    args = parser.parse_args()
    if not os.path.exists(bitmaps256.FONT_DIR + "DejaVuSans.ttf"):
        print(f"make_pictures: no fonts in {bitmaps256.FONT_DIR} (Debian: fonts-dejavu-core)", file=sys.stderr)
        return NOT_RUN if args.check else 1
    stale = []
    for path, data in sorted(outputs().items()):
        target = os.path.join(args.out, path)
        if args.check:
            try:
                with open(target, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                stale.append(path)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    if stale:
        print("make_pictures: out of date: " + " ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
