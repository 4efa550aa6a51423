"""Colours: the 16-colour palettes of the small pictures, the colour schemes of
the motifs, and the one master palette that every 8-bit picture is drawn from."""

from PIL import Image

# The tree's images, the icons and setup's folder picture; white is transparent.
ICON16 = [
    ("black", (0, 0, 0)),
    ("outline", (44, 34, 44)),
    ("white", (255, 255, 255)),
    ("red", (206, 32, 40)),
    ("red dark", (140, 18, 30)),
    ("red light", (240, 100, 92)),
    ("green", (36, 132, 72)),
    ("green dark", (22, 88, 48)),
    ("green light", (96, 188, 118)),
    ("cream", (250, 240, 214)),
    ("tan", (188, 160, 116)),
    ("gold", (244, 192, 56)),
    ("gold dark", (196, 140, 30)),
    ("sky", (110, 170, 225)),
    ("grey light", (226, 228, 234)),
    ("dark grey", (84, 84, 96)),
]

# Setup's tall illustration.
SETUP16 = [
    ("outline", (44, 30, 40)),
    ("sky top", (150, 196, 236)),
    ("sky", (206, 228, 248)),
    ("white", (255, 255, 255)),
    ("hill", (164, 208, 132)),
    ("grass", (100, 166, 86)),
    ("grass dark", (62, 122, 64)),
    ("red", (206, 32, 40)),
    ("red light", (238, 92, 84)),
    ("red dark", (140, 18, 30)),
    ("cream", (250, 242, 222)),
    ("tan", (196, 170, 128)),
    ("gold", (244, 192, 56)),
    ("slot", (62, 20, 28)),
    ("path", (216, 206, 184)),
    ("plinth", (70, 70, 84)),
]


def names(palette):
    return {name: i for i, (name, _) in enumerate(palette)}


def colours(palette):
    return [rgb for _, rgb in palette]


def scheme(palette, **roles):
    """A motif colour scheme in palette indices: role=colour name."""
    index = names(palette)
    return {role: index[name] for role, name in roles.items()}


RED_BOX = dict(base=(204, 34, 40), light=(234, 88, 80), shadow=(152, 20, 30), dark=(60, 56, 66),
               slot=(56, 22, 28), plate=(250, 242, 222), outline=(96, 14, 24),
               paper=(252, 248, 238), fold=(190, 166, 128))
GREEN_BOX = dict(RED_BOX, base=(34, 128, 70), light=(86, 178, 110), shadow=(20, 92, 50),
                 outline=(12, 60, 32))
PAPER = dict(paper=(252, 248, 238), flap=(238, 230, 212), fold=(196, 172, 134), outline=(120, 100, 80))
VAN_COLOURS = dict(base=(204, 34, 40), light=(234, 88, 80), shadow=(60, 56, 66),
                   window=(150, 200, 240), stripe=(244, 192, 56), tyre=(50, 48, 56),
                   hub=(196, 198, 206), paper=(252, 248, 238), fold=(196, 172, 134))

KEY = (255, 0, 255)  # the finger button's key colour: never a colour of the art
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)


def master_palette(images, exact=(), size=256):
    """One palette for all the 8-bit pictures: the key colour, white, black and
    the exact colours asked for, then the median-cut colours of every picture
    together, without repeats."""
    reserved = [KEY, WHITE, BLACK] + [c for c in exact if c not in (KEY, WHITE, BLACK)]
    width = max(im.size[0] for im in images)
    height = sum(im.size[1] for im in images)
    sheet = Image.new("RGB", (width, height), WHITE)
    y = 0
    for im in images:
        sheet.paste(im, (0, y))
        y += im.size[1]
    cut = sheet.quantize(colors=size - len(reserved), method=Image.Quantize.MEDIANCUT,
                         dither=Image.Dither.NONE)
    flat = cut.getpalette()[:3 * (size - len(reserved))]
    found = [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]
    palette = list(reserved)
    for rgb in found:
        if rgb not in palette:
            palette.append(rgb)
    return palette


class NearestColour:
    """Maps RGB colours to the index of the nearest palette entry (exact first);
    entries listed in excluded are never chosen."""

    def __init__(self, palette, excluded=()):
        self.entries = [(i, rgb) for i, rgb in enumerate(palette) if rgb not in excluded]
        self.cache = {}

    def __call__(self, rgb):
        hit = self.cache.get(rgb)
        if hit is None:
            r, g, b = rgb
            hit = min(self.entries,
                      key=lambda e: ((e[1][0] - r) ** 2 * 3 + (e[1][1] - g) ** 2 * 4
                                     + (e[1][2] - b) ** 2 * 2, e[0]))[0]
            self.cache[rgb] = hit
        return hit

    def indices(self, image):
        return [self(rgb) for rgb in image.getdata()]
