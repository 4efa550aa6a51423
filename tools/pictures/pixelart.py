"""The 16-pixel pictures, drawn pixel by pixel: at this size hand-placed pixels
read better than any reduced drawing. One letter a pixel; the key maps letters
to colour names of the picture's palette, '.' is the background."""

POSTBOX = [
    "................",
    "......kkkk......",
    "....kkllrrkk....",
    "...kllrrrrrRk...",
    "..klrrrrrrrrRk..",
    "..kRRRRRRRRRRk..",
    "...krlrrrrrRk...",
    "...krlkkkkrRk...",
    "...krlrrrrrRk...",
    "...krlrccrrRk...",
    "...krlrccrrRk...",
    "...krlrrrrrRk...",
    "...krlrrrrrRk...",
    "..kkkkkkkkkkkk..",
    "..kDDDDDDDDDDk..",
    "..kkkkkkkkkkkk..",
]

ENVELOPE = [
    "................",
    "................",
    "................",
    ".kkkkkkkkkkkkkk.",
    ".kTccccccccccTk.",
    ".kcTccccccccTck.",
    ".kccTccccccTcck.",
    ".kcccTccccTccck.",
    ".kccccTccTcccck.",
    ".kcccccTTccccck.",
    ".kcccccccccccck.",
    ".kcccccccccccck.",
    ".kkkkkkkkkkkkkk.",
    "................",
    "................",
    "................",
]

VAN = [
    "................",
    "................",
    "................",
    "................",
    ".kkkkkkkkk......",
    ".krrrrrrrk......",
    ".klrrrrrrkkkk...",
    ".klrrrrrrkbbbk..",
    ".klyyyyyykbbbbk.",
    ".klrrrrrrkrrrrk.",
    ".klrrrrrrkrrrrrk",
    ".kRRRRRRRRRRRRRk",
    ".kkDDDkkkkkDDDkk",
    "..kDgDk...kDgDk.",
    "...kkk.....kkk..",
    "................",
]

# A folder with a program window in front (setup's folder picture).
FOLDER_PROGRAM = [
    "................",
    ".kkkkk..........",
    "kYYYYYk.........",
    "kYYYYYYkkkkkkk..",
    "kYyyyyyyyyyyyYk.",
    "kYyyyyyyyyyyyyk.",
    "kYyyykkkkkkkkkkk",
    "kYyyykbbbbbbbcbk",
    "kYyyykgggggggggk",
    "kYyyykgDDDDDDggk",
    "kYyyykgggggggggk",
    "kYyyykgDDDDggggk",
    "kYyyykgggggggggk",
    "kkkkkkgggggggggk",
    ".....kkkkkkkkkkk",
    "................",
]

# A small envelope laid over the post box of the program's icon.
BADGE_ENVELOPE = [
    "kkkkkkkk",
    "kTccccTk",
    "kcTccTck",
    "kccTTcck",
    "kcccccck",
    "kkkkkkkk",
]

RED_KEY = {"k": "outline", "r": "red", "l": "red light", "R": "red dark", "D": "dark grey",
           "c": "cream", "T": "tan", "y": "gold", "b": "sky", "g": "grey light", "Y": "gold dark"}
GREEN_KEY = dict(RED_KEY, r="green", l="green light", R="green dark")


def overlay(base, top, x, y):
    """The grid base with grid top laid over it at (x, y); '.' in top lets base show."""
    rows = [list(r) for r in base]
    for dy, line in enumerate(top):
        for dx, ch in enumerate(line):
            if ch != ".":
                rows[y + dy][x + dx] = ch
    return ["".join(r) for r in rows]


def indices(grid, key, names, background):
    """Row-major palette indices of a grid; names maps colour names to indices."""
    out = []
    for row in grid:
        if len(row) != len(grid[0]):
            raise ValueError(f"ragged row {row!r}")
        out.extend(background if ch == "." else names[key[ch]] for ch in row)
    return out


# The program's icon: the post box with a letter in front.
PROGRAM = overlay(POSTBOX, BADGE_ENVELOPE, 8, 10)
