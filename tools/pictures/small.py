"""The 16-colour pictures: the tree's image strip, the three icons, setup's
illustration and folder picture, and the program icon's full-colour PNGs.
Each 16-colour picture comes back as (colours, row-major indices)."""

import math

from PIL import Image

import motifs
import pixelart
from canvas import ColourCanvas, IndexCanvas
from palettes import ICON16, PAPER, RED_BOX, SETUP16, colours, names, scheme

CLEAR = 255  # the background of icon drawings: transparent, never a palette index

ICON_RED = scheme(ICON16, base="red", light="red light", shadow="red dark", dark="dark grey",
                  slot="outline", plate="cream", outline="outline", paper="cream", fold="tan")
ICON_PAPER = scheme(ICON16, paper="cream", flap="cream", fold="tan", outline="outline")


def strip():
    """64x16: default post box (red), other post box (green), message, van."""
    index = names(ICON16)
    parts = [(pixelart.POSTBOX, pixelart.RED_KEY), (pixelart.POSTBOX, pixelart.GREEN_KEY),
             (pixelart.ENVELOPE, pixelart.RED_KEY), (pixelart.VAN, pixelart.RED_KEY)]
    rows = ["".join(grid[y] for grid, _ in parts) for y in range(16)]
    out = []
    for y, row in enumerate(rows):
        for x, ch in enumerate(row):
            key = parts[x // 16][1]
            out.append(index["white"] if ch == "." else index[key[ch]])
    return colours(ICON16), out


def _program_icon(cv, size, box, paper, line, letter=True):
    """The program's picture: a pillar box with a letter going in, a letter in front."""
    h = size * 0.94
    k = h / motifs.POSTBOX_SIZE[1]
    motifs.postbox(motifs.Frame(cv, size * 0.06, size * 0.03, k), box, outline=line / k, letter=letter)
    w = size * 0.50
    e = w / motifs.ENVELOPE_SIZE[0]
    motifs.envelope(motifs.Frame(cv, size * 0.47, size * 0.60, e), paper, outline=line / e)


def _tray_icon(cv, size, box, line):
    h = size * 0.94
    k = h / motifs.POSTBOX_SIZE[1]
    x = (size - motifs.POSTBOX_SIZE[0] * k) / 2
    motifs.postbox(motifs.Frame(cv, x, size * 0.03, k), box, outline=line / k)


def _mail_icon(cv, size, paper, seal, line):
    w = size * 0.90
    e = w / motifs.ENVELOPE_SIZE[0]
    y = (size - motifs.ENVELOPE_SIZE[1] * e) / 2
    f = motifs.Frame(cv, size * 0.05, y, e)
    motifs.envelope(f, paper, outline=line / e)
    f.ellipse(40, 28, 60, 48, seal)


def _drawn_icon(draw, size):
    cv = IndexCanvas(size, size, 8, CLEAR)
    draw(cv, size)
    return _icon_image(size, cv.reduced())


def _icon_image(size, pixels):
    transparent = [1 if p == CLEAR else 0 for p in pixels]
    return (size, colours(ICON16), [0 if p == CLEAR else p for p in pixels], transparent)


def _grid_icon(grid):
    return _icon_image(16, pixelart.indices(grid, pixelart.RED_KEY, names(ICON16), CLEAR))


def icons():
    """Icon number -> list of (size, colours, pixels, transparent) images."""
    red = names(ICON16)["red"]
    return {
        102: [_drawn_icon(lambda cv, s: _program_icon(cv, s, ICON_RED, ICON_PAPER, 1.0, letter=False), 32),
              _grid_icon(pixelart.PROGRAM)],
        107: [_drawn_icon(lambda cv, s: _tray_icon(cv, s, ICON_RED, 1.0), 32),
              _grid_icon(pixelart.POSTBOX)],
        110: [_drawn_icon(lambda cv, s: _mail_icon(cv, s, ICON_PAPER, red, 1.0), 32)],
    }


def _rgba(scheme_rgb):
    return {role: rgb + (255,) for role, rgb in scheme_rgb.items()}


def program_png(size):
    """The program icon in full colour with alpha, for desktop launchers."""
    if size <= 16:
        grid = pixelart.PROGRAM
        table = colours(ICON16)
        image = Image.new("RGBA", (16, 16))
        image.putdata([(0, 0, 0, 0) if p == CLEAR else table[p] + (255,)
                       for p in pixelart.indices(grid, pixelart.RED_KEY, names(ICON16), CLEAR)])
        return image
    scale = max(4, 1024 // size)
    cv = ColourCanvas(size, size, scale, (0, 0, 0, 0), mode="RGBA")
    _program_icon(cv, size, _rgba(RED_BOX), _rgba(dict(PAPER, outline=RED_BOX["outline"])),
                  max(1.0, size / 32))
    return cv.image.convert("RGBa").reduce(scale).convert("RGBA")


def folder_program():
    """16x16 setup picture: a folder with a program window in front, on white."""
    index = names(ICON16)
    return colours(ICON16), pixelart.indices(pixelart.FOLDER_PROGRAM, pixelart.RED_KEY, index,
                                             index["white"])


def _flying_envelope(cv, cx, cy, w, angle, c):
    """A small envelope turned by angle degrees around its centre."""
    h = w * 0.62
    a = math.radians(angle)

    def at(x, y):
        return (cx + x * math.cos(a) - y * math.sin(a), cy + x * math.sin(a) + y * math.cos(a))

    g = 1.2
    cv.polygon([at(-w / 2 - g, -h / 2 - g), at(w / 2 + g, -h / 2 - g), at(w / 2 + g, h / 2 + g),
                at(-w / 2 - g, h / 2 + g)], c["outline"])
    cv.polygon([at(-w / 2, -h / 2), at(w / 2, -h / 2), at(w / 2, h / 2), at(-w / 2, h / 2)], c["paper"])
    cv.line([at(-w / 2 + 1, -h / 2 + 1), at(0, h * 0.1), at(w / 2 - 1, -h / 2 + 1)], c["fold"], 1.2)


def illustration():
    """120x240 for setup's picture button: a post box on a green hill under a
    clear sky, with letters flying in to it."""
    c = names(SETUP16)
    cv = IndexCanvas(120, 240, 4, c["sky"])
    cv.rect(0, 0, 120, 84, c["sky top"])
    cv.ellipse(-30, 60, 150, 110, c["sky"])
    cv.ellipse(82, 14, 106, 38, c["gold"])
    for x0, y0, x1, y1 in ((8, 44, 40, 60), (22, 36, 50, 56), (36, 46, 62, 60),
                           (70, 96, 94, 108), (84, 90, 108, 106), (96, 98, 116, 108)):
        cv.ellipse(x0, y0, x1, y1, c["white"])
    cv.ellipse(-80, 168, 150, 300, c["hill"])
    cv.ellipse(-10, 196, 220, 320, c["grass"])
    cv.rect(0, 226, 120, 240, c["grass dark"])
    cv.polygon([(52, 216), (68, 216), (84, 240), (40, 240)], c["path"])
    box = scheme(SETUP16, base="red", light="red light", shadow="red dark", dark="plinth",
                 slot="slot", plate="cream", outline="outline", paper="cream", fold="tan")
    k = 112 / motifs.POSTBOX_SIZE[1]
    motifs.postbox(motifs.Frame(cv, (120 - motifs.POSTBOX_SIZE[0] * k) / 2, 106, k), box,
                   outline=1.5 / k, letter=True)
    paper = scheme(SETUP16, paper="cream", fold="tan", outline="outline")
    for cx, cy, w, angle in ((92, 56, 22, -18), (70, 78, 18, 12), (30, 96, 16, -8)):
        _flying_envelope(cv, cx, cy, w, angle, paper)
    for y, x0, x1 in ((50, 104, 114), (54, 106, 118), (74, 82, 92), (92, 42, 50)):
        cv.line([(x0, y), (x1, y)], c["white"], 1.2)
    return colours(SETUP16), cv.reduced()
