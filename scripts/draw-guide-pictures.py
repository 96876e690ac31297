#!/usr/bin/env python3
"""Draws the pictures of the "Getting Started" guide (the tray, a folder with backup-state badges,
the file manager's context menu, the main window, the small tray and the guide's five state
pictures) as PNG files and writes the resource file that names them.

Run from the repository's top folder: scripts/draw-guide-pictures.py
The PNGs and src/frontend/resources/guide.qrc are committed, so the build needs no Python. The
shapes and colours are those of scripts/draw-frontend-pictures.py, which this imports.
"""
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("pictures", os.path.join(HERE, "draw-frontend-pictures.py"))
P = importlib.util.module_from_spec(spec)
spec.loader.exec_module(P)

OUT = os.path.join("src", "frontend", "resources")
PICTURES = os.path.join(OUT, "guide")
S = P.SAMPLES

PANEL = P.hexcolour("3c4450")
PANEL_LIGHT = P.hexcolour("59626f")
PAPER = P.hexcolour("fbfbfb")
FRAME = P.hexcolour("9aa3ad")
TITLE = P.hexcolour("2f6fb5")
TEXT = P.hexcolour("7b838c")
HIGHLIGHT = P.hexcolour("cfe1f5")


def paste(dst, src, x, y):
    """Draws src over dst with its top-left corner at (x, y), in whole pixels."""
    ox, oy = int(x) * S, int(y) * S
    for iy in range(src.n):
        ty = oy + iy
        if ty < 0 or ty >= dst.n:
            continue
        for ix in range(src.n):
            tx = ox + ix
            if tx < 0 or tx >= dst.n:
                continue
            r, g, b, a = src.px[iy * src.n + ix]
            if a <= 0:
                continue
            pr, pg, pb, pa = dst.px[ty * dst.n + tx]
            na = a + pa * (1 - a)
            dst.px[ty * dst.n + tx] = ((r * a + pr * pa * (1 - a)) / na, (g * a + pg * pa * (1 - a)) / na,
                                       (b * a + pb * pa * (1 - a)) / na, na)


def text_line(c, x, y, width, colour=TEXT):
    c.fill(P.rect(x, y, x + width, y + 2.2, 1.0), colour)


def file_icon(size):
    c = P.Canvas(size)
    c.fill(P.polygon([(size * 0.2, size * 0.08), (size * 0.62, size * 0.08), (size * 0.82, size * 0.28),
                      (size * 0.82, size * 0.92), (size * 0.2, size * 0.92)]), FRAME)
    c.fill(P.polygon([(size * 0.25, size * 0.13), (size * 0.6, size * 0.13), (size * 0.77, size * 0.3),
                      (size * 0.77, size * 0.87), (size * 0.25, size * 0.87)]), PAPER)
    for i in range(3):
        text_line(c, size * 0.33, size * (0.45 + i * 0.12), size * 0.34)
    return c


def tray_strip(size, icons):
    c = P.Canvas(size)
    top = size * 0.62
    c.fill(P.rect(0, top, size, size), PANEL)
    c.fill(P.rect(0, top, size, top + 1.2), PANEL_LIGHT)
    x = size - 20 * len(icons) - 34
    for icon in icons:
        paste(c, icon, x, top + (size - top - 16) / 2)
        x += 20
    text_line(c, size - 30, top + (size - top) / 2 - 1, 22, P.hexcolour("d8dde3"))
    return c


def tray_picture():
    return tray_strip(160, [P.tray_icon(P.GREEN, P.GREEN_DARK, "tick"), P.tray_icon(P.GREY, P.GREY_DARK, "dot"),
                            P.tray_icon(P.RED, P.RED_DARK, "cross")])


def small_tray_picture():
    c = P.Canvas(48)
    c.fill(P.rect(0, 20, 48, 48), PANEL)
    paste(c, P.tray_icon(P.GREEN, P.GREEN_DARK, "tick"), 16, 26)
    return c


def folder_picture():
    c = P.Canvas(160)
    c.fill(P.rect(4, 4, 156, 156, 4), FRAME)
    c.fill(P.rect(6, 6, 154, 24, 3), TITLE)
    c.fill(P.rect(6, 24, 154, 154), PAPER)
    badges = [P.overlay(32, P.GREEN, P.GREEN_DARK, "tick"), P.overlay(32, P.AMBER, P.AMBER_DARK, "half"),
              P.overlay(32, P.RED, P.RED_DARK, "cross")]
    for i, badge in enumerate(badges):
        x = 16 + i * 46
        icon = file_icon(32)
        paste(icon, badge, 0, 0)
        paste(c, icon, x, 50)
        text_line(c, x + 2, 90, 28)
    return c


def context_picture():
    c = P.Canvas(160)
    paste(c, file_icon(32), 12, 10)
    c.fill(P.rect(44, 30, 150, 150, 2), FRAME)
    c.fill(P.rect(45, 31, 149, 149, 2), PAPER)
    for i in range(7):
        y = 42 + i * 15
        if i == 4:
            c.fill(P.rect(47, y - 5, 147, y + 8), HIGHLIGHT)
            paste(c, P.tray_icon(P.GREEN, P.GREEN_DARK, "tick"), 50, y - 5)
            text_line(c, 72, y, 60, TITLE)
        else:
            text_line(c, 72, y, 40 + (i * 13) % 30)
    return c


def app_picture():
    c = P.Canvas(160)
    c.fill(P.rect(4, 8, 156, 152, 4), FRAME)
    c.fill(P.rect(6, 10, 154, 28, 3), TITLE)
    c.fill(P.rect(6, 28, 154, 150), PAPER)
    c.fill(P.rect(6, 28, 40, 150), P.hexcolour("e9edf1"))
    for i in range(4):
        text_line(c, 12, 40 + i * 14, 22)
    for i, (fill, share) in enumerate([(P.GREEN, 0.85), (P.AMBER, 0.5), (P.BLUE, 0.3)]):
        y = 44 + i * 26
        c.fill(P.rect(50, y, 146, y + 10, 2), P.hexcolour("dfe3e8"))
        c.fill(P.rect(50, y, 50 + 96 * share, y + 10, 2), fill)
    paste(c, P.tick_icon(24), 50, 118)
    text_line(c, 80, 128, 56)
    return c


def main():
    os.makedirs(PICTURES, exist_ok=True)
    pictures = {
        "AppGuide.XPSystray.Image": tray_picture(),
        "AppGuide.XPFolder.Image": folder_picture(),
        "AppGuide.XPContext.Image": context_picture(),
        "AppGuide.XPApp.Image": app_picture(),
        "AppGuide.XPSystrayMini.Image": small_tray_picture(),
        "AppGuide.TrayGreen16.Image": P.tray_icon(P.GREEN, P.GREEN_DARK, "tick"),
        "AppGuide.TrayRed16.Image": P.tray_icon(P.RED, P.RED_DARK, "cross"),
        "AppGuide.OverlayFullyPlus16.Image": P.tick_icon(16, plus=True),
        "AppGuide.OverlayFully16.Image": P.status_icon(16, P.GREEN, P.GREEN_DARK, "tick"),
        "AppGuide.OverlayNot16.Image": P.status_icon(16, P.RED, P.RED_DARK, "cross"),
    }
    entries = []
    for name, canvas in pictures.items():
        file_name = name.replace(".Image", "").replace(".", "_") + ".png"
        with open(os.path.join(PICTURES, file_name), "wb") as out:
            out.write(canvas.png())
        entries.append('    <file alias="%s">guide/%s</file>' % (name, file_name))
    with open(os.path.join(OUT, "guide.qrc"), "w") as qrc:
        qrc.write("<!DOCTYPE RCC>\n<!-- Written by scripts/draw-guide-pictures.py. -->\n<RCC version=\"1.0\">\n")
        qrc.write('  <qresource prefix="/FrontEnd">\n')
        qrc.write("\n".join(entries) + "\n")
        qrc.write("  </qresource>\n</RCC>\n")


if __name__ == "__main__":
    main()
