"""The 16-colour bitmaps: the tree's image strip, and setup's illustration and
folder picture. Each comes back as (colours, row-major indices)."""

import math

import motifs
import pixelart
from canvas import IndexCanvas
from palettes import ICON16, SETUP16, colours, names, scheme


def strip():
    """64x16: default post box (red), other post box (green), message, van; white ground."""
    index = names(ICON16)
    parts = [pixelart.indices(grid, key, index, index["white"])
             for grid, key in ((pixelart.POSTBOX, pixelart.RED_KEY), (pixelart.POSTBOX, pixelart.GREEN_KEY),
                               (pixelart.ENVELOPE, pixelart.RED_KEY), (pixelart.VAN, pixelart.RED_KEY))]
    return colours(ICON16), [p for y in range(16) for part in parts for p in part[16 * y:16 * y + 16]]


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
    for y, x0, x1 in ((50, 104, 114), (54, 106, 118), (74, 82, 92), (92, 42, 50)):
        cv.line([(x0, y), (x1, y)], c["white"], 1.2)
    paper = scheme(SETUP16, paper="cream", fold="tan", outline="outline")
    for cx, cy, w, angle in ((92, 56, 22, -18), (70, 78, 18, 12), (30, 96, 16, -8)):
        _flying_envelope(cv, cx, cy, w, angle, paper)
    return colours(SETUP16), cv.reduced()
