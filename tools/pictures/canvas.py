"""Drawing surfaces in picture pixels, drawn at a higher scale and reduced.

ColourCanvas draws RGB(A) and reduces by averaging (anti-aliasing); IndexCanvas
draws palette indices and reduces by majority vote, so its edges stay sharp and
every pixel keeps a colour of its palette."""

from PIL import Image, ImageDraw, ImageFilter


class _Canvas:
    def __init__(self, mode, width, height, scale, background):
        self.width, self.height, self.scale = width, height, scale
        self.image = Image.new(mode, (width * scale, height * scale), background)
        self.draw = ImageDraw.Draw(self.image)

    def _box(self, x0, y0, x1, y1):
        s = self.scale
        return (round(x0 * s), round(y0 * s), round(x1 * s) - 1, round(y1 * s) - 1)

    def _points(self, points):
        s = self.scale
        return [(round(x * s), round(y * s)) for x, y in points]

    def rect(self, x0, y0, x1, y1, fill, radius=0):
        if radius:
            self.draw.rounded_rectangle(self._box(x0, y0, x1, y1), round(radius * self.scale), fill=fill)
        else:
            self.draw.rectangle(self._box(x0, y0, x1, y1), fill=fill)

    def ellipse(self, x0, y0, x1, y1, fill):
        self.draw.ellipse(self._box(x0, y0, x1, y1), fill=fill)

    def polygon(self, points, fill):
        self.draw.polygon(self._points(points), fill=fill)

    def line(self, points, fill, width):
        self.draw.line(self._points(points), fill=fill, width=max(1, round(width * self.scale)),
                       joint="curve")

    def ring(self, x0, y0, x1, y1, fill, width):
        self.draw.ellipse(self._box(x0, y0, x1, y1), outline=fill, width=max(1, round(width * self.scale)))


class ColourCanvas(_Canvas):
    def __init__(self, width, height, scale, background, mode="RGB"):
        super().__init__(mode, width, height, scale, background)

    def mask(self):
        """A blank coverage mask of the canvas' size, drawn on like the canvas."""
        return _Canvas("L", self.width, self.height, self.scale, 0)

    def paint(self, mask, fill):
        """Paints a colour or an image of the canvas' size through a mask canvas."""
        if isinstance(fill, Image.Image):
            self.image.paste(fill, (0, 0), mask.image)
        else:
            self.image.paste(fill, (0, 0, *self.image.size), mask.image)

    def shadow(self, mask, colour, strength, blur, dx=0, dy=0):
        """A soft shadow of a mask's shape, moved by (dx, dy) picture pixels."""
        s = self.scale
        shape = Image.new("L", self.image.size, 0)
        shape.paste(mask.image, (round(dx * s), round(dy * s)))
        shape = shape.filter(ImageFilter.GaussianBlur(blur * s))
        shape = shape.point(lambda v: v * strength // 255)
        self.image.paste(colour, (0, 0, *self.image.size), shape)
        return shape

    def vertical_gradient(self, top, bottom, y0=0, y1=None):
        """An image of the canvas' size shading from top to bottom between y0 and y1."""
        s = self.scale
        y1 = self.height if y1 is None else y1
        column = Image.new(self.image.mode, (1, self.image.size[1]))
        a, b = y0 * s, max(y0 * s + 1, y1 * s - 1)
        for y in range(self.image.size[1]):
            t = min(1.0, max(0.0, (y - a) / (b - a)))
            column.putpixel((0, y), tuple(round(p + (q - p) * t) for p, q in zip(top, bottom)))
        return column.resize(self.image.size, Image.NEAREST)

    def reduced(self):
        return self.image.reduce(self.scale)


class IndexCanvas(_Canvas):
    def __init__(self, width, height, scale, background):
        super().__init__("L", width, height, scale, background)

    def reduced(self):
        """Each picture pixel takes the index most of its samples have (ties: the lower)."""
        s, src = self.scale, self.image.load()
        out = []
        for y in range(self.height):
            for x in range(self.width):
                votes = {}
                for sy in range(y * s, y * s + s):
                    for sx in range(x * s, x * s + s):
                        v = src[sx, sy]
                        votes[v] = votes.get(v, 0) + 1
                out.append(min(votes, key=lambda v: (-votes[v], v)))
        return out
