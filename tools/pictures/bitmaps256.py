"""The main window's 8-bit pictures in full colour, before the master palette:
the three banners, the tree's backdrop and the finger button's two states."""

from PIL import Image, ImageDraw, ImageFont

import motifs
from canvas import ColourCanvas
from palettes import GREEN_BOX, PAPER, RED_BOX, VAN_COLOURS, WHITE

FONT_DIR = "/usr/share/fonts/truetype/dejavu/"
SCALE = 4
INK = (28, 36, 64)
INK_SOFT = (92, 100, 122)

# The sizes the window's controls have with its 8-point bold dialog font
# (base units 8x13): the billboard's area inside its frame, and the tree's view.
BANNER_SIZE = (388, 48)
BACKDROP_SIZE = (390, 206)


def font(size, bold=False):
    return ImageFont.truetype(FONT_DIR + ("DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"), size)


def _text(image, x, y, text, face, fill):
    ImageDraw.Draw(image).text((x, y), text, font=face, fill=fill)


def _banner(draw_icon, title, subtitle):
    """The billboard's size on white: a picture on the left, a title and a line
    of what it does, over a rule that runs to the right edge."""
    width, height = BANNER_SIZE
    text_width = width - 64 - 12
    cv = ColourCanvas(width, height, SCALE, WHITE)
    draw_icon(cv)
    line = cv.mask()
    line.rect(64, 44, width - 8, 45, 255)
    cv.paint(line, (236, 200, 200))
    image = cv.reduced()
    _text(image, 64, 5, title, _fitting(title, 19, text_width, bold=True), INK)
    _text(image, 65, 28, subtitle, _fitting(subtitle, 11, text_width), INK_SOFT)
    return image


def _fitting(text, size, width, bold=False):
    """The font at the given size, or the largest smaller one the text fits in."""
    while size > 8 and font(size, bold).getlength(text) > width:
        size -= 1
    return font(size, bold)


def _name_icon(cv):
    motifs.postbox(motifs.Frame(cv, 18, 3, 42 / 140), RED_BOX, letter=True)


def _provider_icon(cv):
    motifs.van(motifs.Frame(cv, 4, 10, 52 / 124), VAN_COLOURS)


def _everyone_icon(cv):
    motifs.postbox(motifs.Frame(cv, 30, 8, 36 / 140), GREEN_BOX)
    motifs.postbox(motifs.Frame(cv, 6, 4, 40 / 140), RED_BOX)
    motifs.envelope(motifs.Frame(cv, 34, 28, 22 / 100), PAPER, outline=4)


def banners():
    return {
        111: _banner(_name_icon, "Wendmoor Postbox", "The mail gateway for a small office"),
        112: _banner(_provider_icon, "Fetches your mail", "Press Finger Mail Server to ask for it"),
        113: _banner(_everyone_icon, "A postbox each", "For everyone in the office, by POP3"),
    }


WASH = (226, 235, 248)
WASH_LEVELS = 16


def wash_ramp():
    """The backdrop wash's colours from white to WASH: palette entries of their
    own, so the wash keeps even steps of about two units."""
    n = WASH_LEVELS - 1
    return [tuple(round(255 + (w - 255) * i / n) for w in WASH) for i in range(WASH_LEVELS)]


def _smooth(t):
    t = min(1.0, max(0.0, t))
    return t * t * (3 - 2 * t)


def backdrop():
    """The tree's view, light and quiet: a pale wash behind the items at the top
    left, fading towards white at the right and the bottom edges (a trace of it
    reaches them, so no edge reads as a band of its own), with a faint envelope
    and postmark in the lower right."""
    width, height = BACKDROP_SIZE
    ramp = wash_ramp()
    # Where the wash would end, beyond the edges, and how far it fades.
    end_x, end_y, fade_x, fade_y = width + 40, height + 34, 210, 130
    wash = Image.new("RGB", (width, height))
    wash.putdata([ramp[round(_smooth((end_x - x) / fade_x) * _smooth((end_y - y) / fade_y) * (WASH_LEVELS - 1))]
                  for y in range(height) for x in range(width)])
    cv = ColourCanvas(width, height, SCALE, WHITE)
    cv.image.paste(wash.resize(cv.image.size, Image.NEAREST))
    # The motif is a thin glaze over the wash, so it shows on white and on the tint.
    glaze, ink = 80, (160, 182, 222)
    dx, dy = width - 340, height - 232  # the motif's place, kept from the right and bottom edges
    env = cv.mask()
    env.rect(168 + dx, 100 + dy, 300 + dx, 188 + dy, glaze, radius=8)
    env.rect(172 + dx, 104 + dy, 296 + dx, 184 + dy, 0, radius=5)
    env.line([(172 + dx, 106 + dy), (234 + dx, 150 + dy), (296 + dx, 106 + dy)], glaze, 4)
    env.line([(172 + dx, 182 + dy), (218 + dx, 144 + dy)], glaze, 3)
    env.line([(296 + dx, 182 + dy), (250 + dx, 144 + dy)], glaze, 3)
    env.ring(118 + dx, 122 + dy, 168 + dx, 172 + dy, glaze, 3)
    for y in (132, 142, 152, 162):
        env.line([(146 + dx, y + dy), (156 + dx, y + dy - 4), (166 + dx, y + dy), (176 + dx, y + dy - 4),
                  (186 + dx, y + dy)], glaze, 2)
    cv.paint(env, ink)
    return cv.reduced()


BUTTON_GROUND = (240, 240, 240)


def button(pressed):
    """240x80 finger button: a red plate on the key ground; pressed, the plate sits
    2 px lower right, darker, with less shadow. Returns (image, coverage)."""
    d = 2 if pressed else 0
    cv = ColourCanvas(240, 80, SCALE, BUTTON_GROUND)
    plate = cv.mask()
    plate.rect(4 + d, 3 + d, 234 + d, 73 + d, 255, radius=12)
    shade = cv.shadow(plate, (0, 0, 0), 40 if pressed else 90, 1.2 if pressed else 2.2,
                      dy=1 if pressed else 2)
    cv.paint(plate, (118, 12, 22))
    face = cv.mask()
    face.rect(5 + d, 4 + d, 233 + d, 72 + d, 255, radius=11)
    top, bottom = ((196, 38, 44), (150, 16, 26)) if pressed else ((230, 64, 62), (178, 22, 32))
    cv.paint(face, cv.vertical_gradient(top, bottom, 4 + d, 72 + d))
    gloss = cv.mask()
    gloss.rect(6 + d, 5 + d, 232 + d, 34 + d, 40 if pressed else 70, radius=10)
    cv.paint(gloss, WHITE)
    if pressed:
        inner = cv.mask()
        inner.rect(5 + d, 4 + d, 233 + d, 8 + d, 70, radius=4)
        cv.paint(inner, (60, 0, 8))
    _button_icon(cv, 20 + d, 12 + d)
    image = cv.reduced()
    words = (255, 246, 240) if pressed else WHITE
    deep = (44, 40, 46)  # neutral, so a dark button face finds its colour here
    for text, size, y in (("Finger", 23, 11), ("Mail Server", 18, 40)):
        _text(image, 87 + d, y + d + 1, text, font(size, bold=True), deep)
        _text(image, 86 + d, y + d, text, font(size, bold=True), words)
    coverage = Image.new("L", cv.image.size, 0)
    coverage.paste(255, (0, 0, *coverage.size), plate.image)
    coverage.paste(255, (0, 0, *coverage.size), shade.point(lambda v: 255 if v > 4 else 0))
    return image, coverage.reduce(SCALE)


def _button_icon(cv, x, y):
    """A letter coming down from the server into the office: arrow over envelope."""
    arrow = cv.mask()
    arrow.polygon([(x + 20, y), (x + 32, y), (x + 32, y + 14), (x + 40, y + 14), (x + 26, y + 26),
                   (x + 12, y + 14), (x + 20, y + 14)], 255)
    cv.paint(arrow, (250, 204, 72))
    f = motifs.Frame(cv, x + 3, y + 28, 46 / 100)
    motifs.envelope(f, dict(PAPER, outline=(120, 12, 22)), outline=3)
