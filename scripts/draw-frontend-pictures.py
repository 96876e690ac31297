#!/usr/bin/env python3
"""Draws the front end's own pictures (tray icons, backup-state overlays, status and message
pictures, the 44 buddy avatars) as PNG files and writes the resource file that names them.

Run from the repository's top folder: scripts/draw-frontend-pictures.py
The PNGs and src/frontend/resources/frontend.qrc are committed, so the build needs no Python; run
this again after changing a picture. Only the standard library is used: shapes are tested per
sample on a 4x finer grid and averaged, which gives smooth edges at 16 pixels.
"""
import math
import os
import struct
import zlib

SAMPLES = 4
OUT = os.path.join("src", "frontend", "resources")
PICTURES = os.path.join(OUT, "pictures")


def hexcolour(text, alpha=255):
    text = text.lstrip("#")
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16), alpha)


class Canvas:
    def __init__(self, size):
        self.size = size
        self.n = size * SAMPLES
        self.px = [(0.0, 0.0, 0.0, 0.0)] * (self.n * self.n)

    def fill(self, shape, colour):
        """Paints every sample whose centre lies inside shape (a predicate on picture coordinates)."""
        x0, y0, x1, y1 = shape.bbox
        s = SAMPLES
        ix0, iy0 = max(0, int(math.floor(x0 * s))), max(0, int(math.floor(y0 * s)))
        ix1, iy1 = min(self.n, int(math.ceil(x1 * s)) + 1), min(self.n, int(math.ceil(y1 * s)) + 1)
        r, g, b, a = (c / 255.0 for c in colour)
        for iy in range(iy0, iy1):
            y = (iy + 0.5) / s
            row = iy * self.n
            for ix in range(ix0, ix1):
                x = (ix + 0.5) / s
                if shape.inside(x, y):
                    pr, pg, pb, pa = self.px[row + ix]
                    na = a + pa * (1 - a)
                    if na <= 0:
                        continue
                    self.px[row + ix] = ((r * a + pr * pa * (1 - a)) / na, (g * a + pg * pa * (1 - a)) / na,
                                         (b * a + pb * pa * (1 - a)) / na, na)

    def png(self):
        s = SAMPLES
        rows = []
        for y in range(self.size):
            row = bytearray(b"\x00")
            for x in range(self.size):
                tr = tg = tb = ta = 0.0
                for dy in range(s):
                    base = (y * s + dy) * self.n + x * s
                    for dx in range(s):
                        pr, pg, pb, pa = self.px[base + dx]
                        tr += pr * pa
                        tg += pg * pa
                        tb += pb * pa
                        ta += pa
                if ta > 0:
                    row += bytes((round(tr / ta * 255), round(tg / ta * 255), round(tb / ta * 255), round(ta / (s * s) * 255)))
                else:
                    row += b"\x00\x00\x00\x00"
            rows.append(bytes(row))
        raw = b"".join(rows)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


class Shape:
    def __init__(self, inside, bbox):
        self.inside = inside
        self.bbox = bbox

    def minus(self, other):
        return Shape(lambda x, y: self.inside(x, y) and not other.inside(x, y), self.bbox)

    def clip(self, other):
        b = (max(self.bbox[0], other.bbox[0]), max(self.bbox[1], other.bbox[1]), min(self.bbox[2], other.bbox[2]),
             min(self.bbox[3], other.bbox[3]))
        return Shape(lambda x, y: self.inside(x, y) and other.inside(x, y), b)


def ellipse(cx, cy, rx, ry=None):
    ry = rx if ry is None else ry
    return Shape(lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0, (cx - rx, cy - ry, cx + rx, cy + ry))


def ring(cx, cy, r, width):
    return ellipse(cx, cy, r).minus(ellipse(cx, cy, r - width))


def rect(x0, y0, x1, y1, radius=0.0):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        if radius <= 0:
            return True
        nx = min(max(x, x0 + radius), x1 - radius)
        ny = min(max(y, y0 + radius), y1 - radius)
        return (x - nx) ** 2 + (y - ny) ** 2 <= radius * radius
    return Shape(inside, (x0, y0, x1, y1))


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return Shape(inside, (min(xs), min(ys), max(xs), max(ys)))


def line(ax, ay, bx, by, width):
    """A thick segment with round ends."""
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy or 1e-9
    half = width / 2.0

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half
    return Shape(inside, (min(ax, bx) - half, min(ay, by) - half, max(ax, bx) + half, max(ay, by) + half))


def polyline(points, width):
    parts = [line(points[i][0], points[i][1], points[i + 1][0], points[i + 1][1], width) for i in range(len(points) - 1)]
    xs = [b for p in parts for b in (p.bbox[0], p.bbox[2])]
    ys = [b for p in parts for b in (p.bbox[1], p.bbox[3])]
    return Shape(lambda x, y: any(p.inside(x, y) for p in parts), (min(xs), min(ys), max(xs), max(ys)))


GREEN, GREEN_DARK = hexcolour("3fae49"), hexcolour("21702a")
AMBER, AMBER_DARK = hexcolour("f2b632"), hexcolour("a8740c")
RED, RED_DARK = hexcolour("d9413a"), hexcolour("8c1f1a")
GREY, GREY_DARK = hexcolour("9aa0a6"), hexcolour("5f6368")
BLUE, BLUE_DARK = hexcolour("3b7dd8"), hexcolour("1f4f94")
WHITE = hexcolour("ffffff")


def disc_with_border(c, size, fill, border):
    c.fill(ellipse(size / 2, size / 2, size / 2 - 0.3), border)
    c.fill(ellipse(size / 2, size / 2, size / 2 - 0.3 - max(1.0, size / 16)), fill)


def shield(c, size, fill, border):
    """The program's mark: a shield with a folded corner, drawn in the given colours."""
    s = size / 16.0
    outline = [(8 * s, 0.6 * s), (14.6 * s, 3 * s), (14 * s, 9.5 * s), (8 * s, 15.4 * s), (2 * s, 9.5 * s), (1.4 * s, 3 * s)]
    inner = [(8 * s, 2.0 * s), (13.2 * s, 3.9 * s), (12.7 * s, 9.0 * s), (8 * s, 13.7 * s), (3.3 * s, 9.0 * s), (2.8 * s, 3.9 * s)]
    c.fill(polygon(outline), border)
    c.fill(polygon(inner), fill)


def tick_mark(c, x, y, scale, colour):
    c.fill(polyline([(x + 2 * scale, y + 8 * scale), (x + 6 * scale, y + 12 * scale), (x + 13.5 * scale, y + 3.5 * scale)],
                    2.6 * scale), colour)


def cross_mark(c, x, y, scale, colour, width=2.4):
    c.fill(line(x + 4 * scale, y + 4 * scale, x + 12 * scale, y + 12 * scale, width * scale), colour)
    c.fill(line(x + 12 * scale, y + 4 * scale, x + 4 * scale, y + 12 * scale, width * scale), colour)


def program_icon(size):
    c = Canvas(size)
    shield(c, size, BLUE, BLUE_DARK)
    tick_mark(c, size * 0.12, size * 0.12, size / 16.0 * 0.76, WHITE)
    return c


def tray_icon(fill, border, mark):
    c = Canvas(16)
    shield(c, 16, fill, border)
    if mark == "tick":
        tick_mark(c, 2.5, 2.2, 0.68, WHITE)
    elif mark == "cross":
        cross_mark(c, 2.6, 2.4, 0.68, WHITE)
    elif mark == "pause":
        c.fill(rect(5.2, 4.5, 7.2, 11), WHITE)
        c.fill(rect(8.8, 4.5, 10.8, 11), WHITE)
    elif mark == "dot":
        c.fill(ring(8, 7.6, 3.2, 1.4), WHITE)
    return c


def overlay(size, fill, border, mark):
    """A badge in the lower-left corner; the picture is the full icon size so it is drawn from the
    top-left corner over the file icon."""
    c = Canvas(size)
    r = size * 0.23
    cx, cy = r + 0.5, size - r - 0.5
    c.fill(ellipse(cx, cy, r), border)
    c.fill(ellipse(cx, cy, r - max(0.8, size / 24)), fill)
    scale = r * 2 / 16.0
    if mark == "tick":
        tick_mark(c, cx - r, cy - r, scale, WHITE)
    elif mark == "half":
        c.fill(rect(cx - r * 0.55, cy - r * 0.18, cx + r * 0.55, cy + r * 0.18), WHITE)
    else:
        cross_mark(c, cx - r, cy - r, scale, WHITE, 3.0)
    return c


def status_icon(size, fill, border, mark):
    c = Canvas(size)
    disc_with_border(c, size, fill, border)
    s = size / 16.0
    if mark == "tick":
        tick_mark(c, 0.4 * s, 0.6 * s, 0.95 * s, WHITE)
    elif mark == "half":
        c.fill(rect(4 * s, 7 * s, 12 * s, 9 * s), WHITE)
    else:
        cross_mark(c, 0, 0, s, WHITE)
    return c


def warning_icon(size):
    c = Canvas(size)
    s = size / 16.0
    c.fill(polygon([(8 * s, 0.5 * s), (15.6 * s, 15 * s), (0.4 * s, 15 * s)]), AMBER_DARK)
    c.fill(polygon([(8 * s, 2.6 * s), (14 * s, 14 * s), (2 * s, 14 * s)]), AMBER)
    c.fill(line(8 * s, 6 * s, 8 * s, 10 * s, 1.8 * s), hexcolour("3c2a00"))
    c.fill(ellipse(8 * s, 12.3 * s, 1.0 * s), hexcolour("3c2a00"))
    return c


def information_icon(size):
    c = Canvas(size)
    s = size / 16.0
    disc_with_border(c, size, BLUE, BLUE_DARK)
    c.fill(line(8 * s, 7 * s, 8 * s, 12 * s, 2 * s), WHITE)
    c.fill(ellipse(8 * s, 4.2 * s, 1.2 * s), WHITE)
    return c


def tick_icon(size, plus=False):
    c = Canvas(size)
    s = size / 16.0
    tick_mark(c, 0, 0.5 * s, s, GREEN_DARK)
    if plus:
        c.fill(rect(10.5 * s, 0.5 * s, 12 * s, 6.5 * s), BLUE)
        c.fill(rect(8.25 * s, 2.75 * s, 14.25 * s, 4.25 * s), BLUE)
    return c


def clock_icon(size, running=False):
    c = Canvas(size)
    s = size / 16.0
    disc_with_border(c, size, GREEN if running else WHITE, GREY_DARK)
    hand = WHITE if running else hexcolour("202124")
    c.fill(line(8 * s, 8 * s, 8 * s, 3.5 * s, 1.4 * s), hand)
    c.fill(line(8 * s, 8 * s, 11.2 * s, 9.6 * s, 1.4 * s), hand)
    return c


def spinner_icon():
    """One frame; the busy panel turns it."""
    c = Canvas(16)
    for i in range(8):
        angle = i * math.pi / 4
        shade = 60 + i * 24
        c.fill(ellipse(8 + 5.5 * math.cos(angle), 8 + 5.5 * math.sin(angle), 1.6), (shade // 3, shade // 2, min(255, shade + 40), 255))
    return c


def pause_icon(size):
    c = Canvas(size)
    s = size / 16.0
    disc_with_border(c, size, AMBER, AMBER_DARK)
    c.fill(rect(5 * s, 4.5 * s, 7 * s, 11.5 * s), WHITE)
    c.fill(rect(9 * s, 4.5 * s, 11 * s, 11.5 * s), WHITE)
    return c


def play_icon(size):
    c = Canvas(size)
    s = size / 16.0
    disc_with_border(c, size, GREEN, GREEN_DARK)
    c.fill(polygon([(6 * s, 4.5 * s), (12 * s, 8 * s), (6 * s, 11.5 * s)]), WHITE)
    return c


def offline_buddy_small():
    c = Canvas(16)
    c.fill(ellipse(8, 5, 3.2), GREY)
    c.fill(ellipse(8, 15, 6, 5.2).clip(rect(0, 0, 16, 15.5)), GREY_DARK)
    return c


def red_cross_buddy():
    c = Canvas(48)
    c.fill(ellipse(36, 36, 10.5), WHITE)
    c.fill(ellipse(36, 36, 9.5), RED)
    c.fill(line(31, 31, 41, 41, 3.2), WHITE)
    c.fill(line(41, 31, 31, 41, 3.2), WHITE)
    return c


# Avatars: (name, body colour, skin, hair, accessory). Pictures are 48 x 48 on transparent ground.
SKIN = [hexcolour("f1c27d"), hexcolour("e0ac69"), hexcolour("c68642"), hexcolour("8d5524"), hexcolour("ffdbac")]
AVATARS = [
    ("buddy_onlineBuddy", "3fae49", 0, "4a3000", "none"),
    ("angelBuddy", "f4f4f4", 4, "e8c34a", "halo"),
    ("astrologerBuddy", "3c2c7a", 1, "777777", "wizardhat"),
    ("businessmanBuddy", "2f3b4c", 0, "3b2a1a", "tie"),
    ("businessman2Buddy", "5a4632", 2, "111111", "tie"),
    ("devilBuddy", "b3261e", 1, "220000", "horns"),
    ("doctorBuddy", "ffffff", 4, "6b4a2b", "mirror"),
    ("dude1Buddy", "e07b39", 0, "8a5a2b", "none"),
    ("dude2Buddy", "2a9d8f", 2, "1c1c1c", "cap"),
    ("dude3Buddy", "8e44ad", 3, "111111", "none"),
    ("dude4Buddy", "f1c40f", 1, "c0392b", "glasses"),
    ("dude5Buddy", "34495e", 4, "d4a017", "cap"),
    ("ghostBuddy", "f0f0f5", 0, "000000", "ghost"),
    ("graduateBuddy", "1b1b3a", 1, "3b2a1a", "mortarboard"),
    ("guardBuddy", "4b5320", 0, "2b1d0e", "helmet"),
    ("sleuthBuddy", "8b6b3d", 4, "5a3e1b", "deerstalker"),
    ("knightBuddy", "9ea7ad", 0, "000000", "visor"),
    ("knight2Buddy", "c9a227", 1, "000000", "visor"),
    ("magicianBuddy", "111111", 0, "222222", "tophat"),
    ("nurse1Buddy", "e8f1fb", 4, "6b4a2b", "nursecap"),
    ("nurse2Buddy", "f7d6e0", 2, "111111", "nursecap"),
    ("pawnBuddy", "2b2b2b", 0, "000000", "pawn"),
    ("pawn_glass_blueBuddy", "3b7dd8", 0, "000000", "pawn"),
    ("pawn_glass_greenBuddy", "3fae49", 0, "000000", "pawn"),
    ("pawn_glass_redBuddy", "d9413a", 0, "000000", "pawn"),
    ("pawn_glass_whiteBuddy", "eeeeee", 0, "000000", "pawn"),
    ("pawn_glass_yellowBuddy", "f2d332", 0, "000000", "pawn"),
    ("pilot1Buddy", "3d5a80", 1, "3b2a1a", "goggles"),
    ("pilot2Buddy", "6b705c", 3, "111111", "goggles"),
    ("policeman_bobbyBuddy", "14213d", 4, "3b2a1a", "bobby"),
    ("policeman_germanBuddy", "2d6a4f", 0, "6b4a2b", "cap"),
    ("policeman_usaBuddy", "1d3557", 2, "111111", "cap"),
    ("security_agentBuddy", "111111", 1, "111111", "shades"),
    ("spyBuddy", "6d597a", 0, "2b1d0e", "fedora"),
    ("surgeon1Buddy", "5fa8d3", 4, "000000", "mask"),
    ("surgeon2Buddy", "7bc47f", 2, "000000", "mask"),
    ("user1Buddy", "3b7dd8", 0, "6b4a2b", "none"),
    ("user2Buddy", "d9413a", 4, "e8c34a", "none"),
    ("user3Buddy", "f2b632", 3, "111111", "none"),
    ("user_headphonesBuddy", "5e548e", 1, "3b2a1a", "headphones"),
    ("user_headsetBuddy", "2a9d8f", 0, "6b4a2b", "headset"),
    ("workerBuddy", "f77f00", 2, "3b2a1a", "hardhat"),
    ("diskBuddy", "", 0, "", "disk"),
    ("folderBuddy", "", 0, "", "folder"),
]


def darker(colour, factor=0.6):
    return (int(colour[0] * factor), int(colour[1] * factor), int(colour[2] * factor), colour[3])


def avatar(body_hex, skin_index, hair_hex, extra):
    c = Canvas(48)
    if extra == "disk":
        c.fill(rect(5, 14, 43, 36, 4), GREY_DARK)
        c.fill(rect(7, 16, 41, 34, 3), hexcolour("c8ccd0"))
        c.fill(rect(9, 27, 39, 32, 1.5), GREY_DARK)
        c.fill(ellipse(35, 21, 2), GREEN)
        return c
    if extra == "folder":
        c.fill(rect(4, 10, 22, 18, 2), hexcolour("c98a1c"))
        c.fill(rect(4, 14, 44, 40, 3), hexcolour("c98a1c"))
        c.fill(rect(5.5, 17, 42.5, 38.5, 2.5), hexcolour("f2b632"))
        return c
    body = hexcolour(body_hex)
    if extra == "pawn":
        edge = darker(body)
        c.fill(rect(10, 38, 38, 45, 3), edge)
        c.fill(polygon([(17, 38), (31, 38), (27, 22), (21, 22)]), edge)
        c.fill(rect(15, 20, 33, 24, 2), edge)
        c.fill(ellipse(24, 13, 8), edge)
        c.fill(rect(11, 39, 37, 44, 2.5), body)
        c.fill(polygon([(18.5, 38.5), (29.5, 38.5), (26, 23), (22, 23)]), body)
        c.fill(rect(16, 21, 32, 23, 1), body)
        c.fill(ellipse(24, 13, 6.8), body)
        c.fill(ellipse(21.5, 10.5, 2.2), (255, 255, 255, 150))
        return c
    if extra == "ghost":
        edge = hexcolour("9aa0b5")
        c.fill(ellipse(24, 20, 15, 15), edge)
        c.fill(rect(9, 20, 39, 40), edge)
        for i in range(4):
            c.fill(ellipse(12.75 + i * 7.5, 40, 3.75), edge)
        c.fill(ellipse(24, 20, 13.8, 13.8), body)
        c.fill(rect(10.2, 20, 37.8, 39.5), body)
        for i in range(4):
            c.fill(ellipse(12.75 + i * 7.5, 39.6, 3.0), body)
        c.fill(ellipse(19, 20, 2.5, 3.5), hexcolour("202124"))
        c.fill(ellipse(29, 20, 2.5, 3.5), hexcolour("202124"))
        c.fill(ellipse(24, 29, 3, 2.2), hexcolour("202124"))
        return c
    skin = SKIN[skin_index]
    hair = hexcolour(hair_hex)
    # Shoulders and body, then the neck and head.
    c.fill(ellipse(24, 48, 19, 15).clip(rect(0, 0, 48, 47)), darker(body, 0.7))
    c.fill(ellipse(24, 48, 18, 14).clip(rect(0, 0, 48, 46.5)), body)
    c.fill(rect(20.5, 26, 27.5, 35), darker(skin, 0.85))
    c.fill(ellipse(24, 19, 10.5, 11.5), darker(skin, 0.8))
    c.fill(ellipse(24, 19, 9.6, 10.6), skin)
    # Hair on top of the head.
    if extra not in ("visor", "helmet", "hardhat", "mortarboard", "wizardhat", "tophat", "bobby", "deerstalker", "fedora"):
        c.fill(ellipse(24, 14, 10, 6).clip(rect(0, 0, 48, 14.5)), hair)
    # Eyes and mouth.
    eye = hexcolour("202124")
    if extra == "shades":
        c.fill(rect(15, 16.5, 33, 21, 2), hexcolour("111111"))
    elif extra == "visor":
        pass
    else:
        c.fill(ellipse(20.3, 19, 1.2), eye)
        c.fill(ellipse(27.7, 19, 1.2), eye)
        if extra != "mask":
            c.fill(ellipse(24, 25.5, 3.4, 1.6).clip(rect(0, 25.3, 48, 48)), hexcolour("a0403a"))
    if extra == "halo":
        c.fill(ring(24, 6, 7.5, 1.8).clip(rect(0, 0, 48, 8)), hexcolour("e8c34a"))
        c.fill(ellipse(24, 5.5, 8, 2.6).minus(ellipse(24, 5.5, 6.2, 1.4)), hexcolour("e8c34a"))
    elif extra == "horns":
        c.fill(polygon([(15, 12), (13, 2), (19, 9)]), hexcolour("6e0f0a"))
        c.fill(polygon([(33, 12), (35, 2), (29, 9)]), hexcolour("6e0f0a"))
    elif extra == "wizardhat":
        c.fill(polygon([(12, 13), (36, 13), (26, 0.5)]), body)
        c.fill(ellipse(24, 6, 1.4), hexcolour("f2d332"))
        c.fill(ellipse(20, 10, 1.0), hexcolour("f2d332"))
    elif extra == "tie":
        c.fill(polygon([(22, 34), (26, 34), (24, 37)]), hexcolour("c0392b"))
        c.fill(polygon([(24, 36), (26.5, 44), (24, 46), (21.5, 44)]), hexcolour("c0392b"))
        c.fill(polygon([(20, 34), (24, 36.5), (21, 40)]), WHITE)
        c.fill(polygon([(28, 34), (24, 36.5), (27, 40)]), WHITE)
    elif extra == "mirror":
        c.fill(rect(14, 10, 34, 12.2, 1), hexcolour("555555"))
        c.fill(ellipse(24, 9, 3.2), hexcolour("d0d8e0"))
        c.fill(line(21, 37, 21, 44, 1.2), GREY_DARK)
        c.fill(ellipse(21, 44.5, 1.8), GREY_DARK)
    elif extra == "cap":
        c.fill(ellipse(24, 12, 10.5, 6).clip(rect(0, 0, 48, 13)), body)
        c.fill(rect(13, 11.5, 36, 14, 1.2), darker(body))
        c.fill(ellipse(24, 8.5, 1.6), hexcolour("f2d332"))
    elif extra == "glasses":
        c.fill(ring(20.3, 19, 3.2, 1.0), hexcolour("202124"))
        c.fill(ring(27.7, 19, 3.2, 1.0), hexcolour("202124"))
        c.fill(line(23.3, 19, 24.7, 19, 0.9), hexcolour("202124"))
    elif extra == "mortarboard":
        c.fill(ellipse(24, 12, 10, 4).clip(rect(0, 10, 48, 14)), hexcolour("111111"))
        c.fill(polygon([(8, 8), (24, 3), (40, 8), (24, 13)]), hexcolour("111111"))
        c.fill(line(36, 8, 38, 16, 1), hexcolour("f2d332"))
    elif extra == "helmet":
        c.fill(ellipse(24, 13, 11.5, 9).clip(rect(0, 0, 48, 15)), hexcolour("4b5320"))
        c.fill(rect(11, 13.5, 37, 15.5, 1), darker(hexcolour("4b5320")))
    elif extra == "deerstalker":
        c.fill(ellipse(24, 12, 11, 8).clip(rect(0, 0, 48, 14)), hexcolour("8b6b3d"))
        c.fill(rect(11, 12, 37, 14.5, 1.2), hexcolour("6b4f2a"))
        c.fill(ellipse(13, 16, 2, 4), hexcolour("8b6b3d"))
        c.fill(ellipse(35, 16, 2, 4), hexcolour("8b6b3d"))
    elif extra == "visor":
        metal = body
        c.fill(ellipse(24, 18, 11.5, 12.5), darker(metal))
        c.fill(ellipse(24, 18, 10.5, 11.5), metal)
        c.fill(rect(15, 17, 33, 20, 1), hexcolour("202124"))
        c.fill(line(24, 21, 24, 28, 1.2), darker(metal))
        c.fill(polygon([(22, 7), (26, 7), (24, 1)]), hexcolour("c0392b"))
    elif extra == "tophat":
        c.fill(rect(11, 10.5, 37, 13), hexcolour("111111"))
        c.fill(rect(15.5, 0.5, 32.5, 11.5, 1), hexcolour("111111"))
        c.fill(rect(15.5, 8, 32.5, 10), hexcolour("8e1b1b"))
    elif extra == "nursecap":
        c.fill(polygon([(16, 11), (32, 11), (30, 5), (18, 5)]), WHITE)
        c.fill(rect(22.5, 6, 25.5, 10.5), hexcolour("d9413a"))
        c.fill(rect(21.5, 6.8, 26.5, 9.6), hexcolour("d9413a"))
    elif extra == "goggles":
        c.fill(ellipse(24, 12, 10.5, 6).clip(rect(0, 0, 48, 13)), hexcolour("6b4f2a"))
        c.fill(rect(13, 11, 35, 13.5, 1), hexcolour("3b2a1a"))
        c.fill(ellipse(19.5, 11.5, 3.2), hexcolour("a8d0e6"))
        c.fill(ellipse(28.5, 11.5, 3.2), hexcolour("a8d0e6"))
    elif extra == "bobby":
        c.fill(ellipse(24, 8, 8.5, 9).clip(rect(0, 0, 48, 14)), hexcolour("14213d"))
        c.fill(rect(13, 12, 35, 14.5, 1.2), hexcolour("0b1324"))
        c.fill(ellipse(24, 8, 1.8), hexcolour("c0c0c0"))
    elif extra == "fedora":
        c.fill(ellipse(24, 12.5, 14, 2.5), hexcolour("3a2f45"))
        c.fill(rect(16, 4, 32, 12, 3), hexcolour("3a2f45"))
        c.fill(rect(16, 9, 32, 11), hexcolour("111111"))
    elif extra == "mask":
        c.fill(rect(15.5, 21, 32.5, 28.5, 3), hexcolour("d8eef0"))
        c.fill(ellipse(24, 11.5, 10.2, 5).clip(rect(0, 0, 48, 13)), body)
    elif extra == "headphones":
        c.fill(ring(24, 18, 12.5, 2).clip(rect(0, 0, 48, 18)), hexcolour("202124"))
        c.fill(rect(10, 15, 15, 24, 2), hexcolour("c0392b"))
        c.fill(rect(33, 15, 38, 24, 2), hexcolour("c0392b"))
    elif extra == "headset":
        c.fill(ring(24, 18, 12, 1.6).clip(rect(0, 0, 48, 18)), hexcolour("202124"))
        c.fill(rect(11, 15, 15, 22, 1.5), hexcolour("202124"))
        c.fill(polyline([(13, 22), (15, 27), (20, 27)], 1.2), hexcolour("202124"))
        c.fill(ellipse(20.5, 27, 1.6), hexcolour("202124"))
    elif extra == "hardhat":
        c.fill(ellipse(24, 13, 11, 9).clip(rect(0, 0, 48, 14)), hexcolour("f2d332"))
        c.fill(rect(10, 12.5, 38, 15, 1.2), hexcolour("c9a227"))
        c.fill(rect(23, 4.5, 25, 13), hexcolour("c9a227"))
    return c


def main():
    os.makedirs(PICTURES, exist_ok=True)
    pictures = {
        "cv.Icon": program_icon(64),
        "systrayIconGreen16.Icon": tray_icon(GREEN, GREEN_DARK, "tick"),
        "systrayIconRed16.Icon": tray_icon(RED, RED_DARK, "cross"),
        "systrayIconGrey16.Icon": tray_icon(GREY, GREY_DARK, "dot"),
        "systrayIconPause16.Icon": tray_icon(AMBER, AMBER_DARK, "pause"),
        "overlayMinimally16.Image": overlay(16, AMBER, AMBER_DARK, "half"),
        "overlayMinimally32.Image": overlay(32, AMBER, AMBER_DARK, "half"),
        "overlayFully16.Image": overlay(16, GREEN, GREEN_DARK, "tick"),
        "overlayFully32.Image": overlay(32, GREEN, GREEN_DARK, "tick"),
        "overlayNot16.Image": overlay(16, RED, RED_DARK, "cross"),
        "overlayNot32.Image": overlay(32, RED, RED_DARK, "cross"),
        "statusIconFully16.Image": status_icon(16, GREEN, GREEN_DARK, "tick"),
        "statusIconMinimally16.Image": status_icon(16, AMBER, AMBER_DARK, "half"),
        "statusIconNot16.Image": status_icon(16, RED, RED_DARK, "cross"),
        "warning.Image": warning_icon(16),
        "information.Image": information_icon(16),
        "warning24.Image": warning_icon(24),
        "information24.Image": information_icon(24),
        "tick16.Image": tick_icon(16),
        "tick24.Image": tick_icon(24),
        "tickPlus16.Image": tick_icon(16, plus=True),
        "clock16.Image": clock_icon(16),
        "clock24.Image": clock_icon(24),
        "clockRun24.Image": clock_icon(24, running=True),
        "spinner.Image": spinner_icon(),
        "buddyOfflineSmall.Image": offline_buddy_small(),
        "pause32.Image": pause_icon(32),
        "play32.Image": play_icon(32),
        "redcrossBuddy.Image": red_cross_buddy(),
    }
    for name, body, skin, hair, extra in AVATARS:
        pictures[name + ".Image"] = avatar(body, skin, hair, extra)
    entries = []
    for name, canvas in pictures.items():
        file_name = name.replace(".Image", "").replace(".Icon", "") + ".png"
        with open(os.path.join(PICTURES, file_name), "wb") as out:
            out.write(canvas.png())
        entries.append('    <file alias="%s">pictures/%s</file>' % (name, file_name))
    with open(os.path.join(OUT, "frontend.qrc"), "w") as qrc:
        qrc.write("<!DOCTYPE RCC>\n<!-- Written by scripts/draw-frontend-pictures.py. -->\n<RCC version=\"1.0\">\n")
        qrc.write('  <qresource prefix="/FrontEnd">\n')
        qrc.write("\n".join(entries) + "\n")
        qrc.write("  </qresource>\n</RCC>\n")


if __name__ == "__main__":
    main()
