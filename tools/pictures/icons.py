"""The icons: 102 (the program), 107 (the tray) and 110 (a letter), 16 colours
with a transparency mask, and the program icon as full-colour PNGs for desktop
launchers. The 32-pixel images are drawn, the 16-pixel ones placed by hand."""

from PIL import Image

import motifs
import pixelart
from canvas import ColourCanvas, IndexCanvas
from palettes import ICON16, PAPER, RED_BOX, colours, names, scheme

CLEAR = 255  # the background of icon drawings: transparent, never a palette index

ICON_RED = scheme(ICON16, base="red", light="red light", shadow="red dark", dark="dark grey",
                  slot="outline", plate="cream", outline="outline", paper="cream", fold="tan")
ICON_PAPER = scheme(ICON16, paper="cream", flap="cream", fold="tan", outline="outline")


def _program_icon(cv, size, box, paper, line, letter):
    """The program's picture: a pillar box, a letter going in when there is room
    for it, and a letter in front."""
    k = size * 0.94 / motifs.POSTBOX_SIZE[1]
    motifs.postbox(motifs.Frame(cv, size * 0.06, size * 0.03, k), box, outline=line / k, letter=letter)
    e = size * 0.50 / motifs.ENVELOPE_SIZE[0]
    motifs.envelope(motifs.Frame(cv, size * 0.47, size * 0.60, e), paper, outline=line / e)


def _tray_icon(cv, size, box, line):
    """The post box alone, as large as the square allows."""
    k = size * 0.94 / motifs.POSTBOX_SIZE[1]
    x = (size - motifs.POSTBOX_SIZE[0] * k) / 2
    motifs.postbox(motifs.Frame(cv, x, size * 0.03, k), box, outline=line / k)


def _mail_icon(cv, size, paper, seal, line):
    """A sealed letter."""
    e = size * 0.90 / motifs.ENVELOPE_SIZE[0]
    f = motifs.Frame(cv, size * 0.05, (size - motifs.ENVELOPE_SIZE[1] * e) / 2, e)
    motifs.envelope(f, paper, outline=line / e)
    f.ellipse(40, 28, 60, 48, seal)


def _icon_image(size, pixels):
    """(size, colours, pixels, transparent) for the ICO writer; CLEAR pixels are masked."""
    transparent = [1 if p == CLEAR else 0 for p in pixels]
    return (size, colours(ICON16), [0 if p == CLEAR else p for p in pixels], transparent)


def _drawn(draw):
    cv = IndexCanvas(32, 32, 8, CLEAR)
    draw(cv)
    return _icon_image(32, cv.reduced())


def _placed(grid):
    return _icon_image(16, pixelart.indices(grid, pixelart.RED_KEY, names(ICON16), CLEAR))


def icons():
    """Icon number -> its images, largest first."""
    red = names(ICON16)["red"]
    return {
        102: [_drawn(lambda cv: _program_icon(cv, 32, ICON_RED, ICON_PAPER, 1, letter=False)),
              _placed(pixelart.PROGRAM)],
        107: [_drawn(lambda cv: _tray_icon(cv, 32, ICON_RED, 1)), _placed(pixelart.POSTBOX)],
        110: [_drawn(lambda cv: _mail_icon(cv, 32, ICON_PAPER, red, 1))],
    }


def _rgba(scheme_rgb):
    return {role: rgb + (255,) for role, rgb in scheme_rgb.items()}


def program_png(size):
    """The program icon in full colour with alpha; at 16 pixels the placed one."""
    if size <= 16:
        _, table, pixels, transparent = _placed(pixelart.PROGRAM)
        image = Image.new("RGBA", (16, 16))
        image.putdata([(0, 0, 0, 0) if t else table[p] + (255,) for p, t in zip(pixels, transparent)])
        return image
    scale = max(4, 1024 // size)
    cv = ColourCanvas(size, size, scale, (0, 0, 0, 0), mode="RGBA")
    _program_icon(cv, size, _rgba(RED_BOX), _rgba(dict(PAPER, outline=RED_BOX["outline"])),
                  size / 32, letter=True)
    # Averaged with premultiplied alpha, so the edges do not darken.
    return cv.image.convert("RGBa").reduce(scale).convert("RGBA")
