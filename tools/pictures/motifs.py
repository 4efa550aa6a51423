"""The product's motifs as vector shapes: the pillar post box, the envelope and
the delivery van. Each is drawn in its own frame units onto any canvas, with a
colour scheme whose values are what the canvas takes (RGB or palette index)."""


class Frame:
    """Maps a motif's frame units onto canvas pixels: origin (x, y), scale k."""

    def __init__(self, canvas, x, y, k):
        self.canvas, self.x, self.y, self.k = canvas, x, y, k

    def _p(self, x, y):
        return self.x + x * self.k, self.y + y * self.k

    def rect(self, x0, y0, x1, y1, fill, radius=0):
        self.canvas.rect(*self._p(x0, y0), *self._p(x1, y1), fill, radius * self.k)

    def ellipse(self, x0, y0, x1, y1, fill):
        self.canvas.ellipse(*self._p(x0, y0), *self._p(x1, y1), fill)

    def polygon(self, points, fill):
        self.canvas.polygon([self._p(x, y) for x, y in points], fill)

    def line(self, points, fill, width):
        self.canvas.line([self._p(x, y) for x, y in points], fill, width * self.k)


POSTBOX_SIZE = (100, 140)


def postbox(f, c, outline=0.0, letter=False):
    """A pillar post box. c: base, light, shadow, dark, slot, plate and, with an
    outline, the outline colour; outline grows the silhouette by that many units."""
    if outline:
        g = outline
        f.rect(6 - g, 120 - g, 94 + g, 138 + g, c["outline"], 4 + g)
        f.rect(14 - g, 40, 86 + g, 124, c["outline"])
        f.rect(6 - g, 30 - g, 94 + g, 46 + g, c["outline"], 4 + g)
        f.ellipse(12 - g, 4 - g, 88 + g, 64 + g, c["outline"])
    f.ellipse(12, 4, 88, 64, c["base"])
    f.ellipse(24, 11, 48, 25, c["light"])
    f.rect(14, 40, 86, 124, c["base"])
    f.rect(22, 46, 32, 120, c["light"])
    f.rect(70, 46, 86, 124, c["shadow"])
    f.rect(6, 30, 94, 46, c["base"], 4)
    f.rect(10, 30, 90, 34, c["light"], 2)
    f.rect(6, 40, 94, 46, c["shadow"], 0)
    f.rect(30, 54, 70, 62, c["slot"], 2)
    f.rect(38, 72, 62, 88, c["plate"], 2)
    if f.k >= 0.4:  # the plate's lettering only where it is more than a speck
        f.rect(43, 77, 57, 80, c["shadow"])
    f.rect(6, 120, 94, 138, c["dark"], 4)
    if letter:
        f.polygon([(34, 58), (36, 36), (66, 38), (64, 58)], c["paper"])
        f.line([(36, 37), (51, 47), (66, 39)], c["fold"], 3)


ENVELOPE_SIZE = (100, 66)


def envelope(f, c, outline=0.0):
    """An envelope, seen from the back: paper, flap and fold; c: paper, flap, fold, outline."""
    if outline:
        g = outline
        f.rect(-g, -g, 100 + g, 66 + g, c["outline"], 6 + g)
    f.rect(0, 0, 100, 66, c["paper"], 6)
    f.polygon([(4, 66), (50, 30), (96, 66)], c["flap"])
    f.polygon([(2, 2), (98, 2), (50, 40)], c["flap"])
    f.line([(4, 4), (50, 38), (96, 4)], c["fold"], 4)


VAN_SIZE = (124, 74)


def van(f, c):
    """A delivery van facing right; c: base, light, shadow, window, stripe, tyre, hub, paper, fold."""
    f.rect(0, 4, 80, 60, c["base"], 6)
    f.polygon([(74, 20), (100, 20), (122, 42), (122, 60), (74, 60)], c["base"])
    f.rect(2, 8, 10, 56, c["light"])
    f.polygon([(84, 26), (98, 26), (114, 42), (84, 42)], c["window"])
    f.rect(0, 40, 80, 46, c["stripe"])
    f.rect(-2, 56, 124, 62, c["shadow"], 3)
    f.rect(16, 12, 48, 32, c["paper"], 2)
    f.line([(18, 14), (32, 24), (46, 14)], c["fold"], 3)
    for cx in (26, 98):
        f.ellipse(cx - 12, 50, cx + 12, 74, c["tyre"])
        f.ellipse(cx - 5, 57, cx + 5, 67, c["hub"])
