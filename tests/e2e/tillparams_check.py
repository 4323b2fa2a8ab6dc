#!/usr/bin/env python3
"""Checks screenshots of the settings editor's window (tests/e2e/tillparams_e2e.sh).

usage: tillparams_check.py normal|reduced SCREEN.ppm X Y WIDTH HEIGHT

X, Y, WIDTH, HEIGHT: the window's client area on the screen.  The page's controls stand where
the window model puts them (tillparams/paramsform.cpp), about (4, 24) in from the client
corner (the page's client area); each region below is that place, with a few pixels to spare.

A region "shows text" when enough of its pixels stand out from its most common colour (the
field's or the page's background): dark letters on white, and white letters on the highlight
of a focused list alike.

normal: the window as the test leaves it before OK, every control filled: each label's text,
the version, the typed address, the minutes, the picked event and branch, the branch's state
code in bold, and the two button captions are there.
reduced: the version label, the address box's caption and the buttons are there; the version
list and the address edit are empty, and the rest of the page is empty too.

Prints one line per check; exit code 0 when all pass, 1 when one fails.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import form_check  # noqa: E402  (the PPM reader and the client-area view)

PAGE_X, PAGE_Y = 4, 24
PANEL_Y = 420 - 29

# (what, left, top, right, bottom in page pixels, least pixels of text) of the normal window.
# Regions of lists and edits stay inside their frames and left of a list's button.
NORMAL = [
    ("Label4 \"Vers\u00e3o do Servidor\"", 8, 0, 110, 16, 30),
    ("ComboBox4 shows 2009", 132, 11, 240, 26, 15),
    ("CheckBox2 caption", 30, 31, 200, 47, 30),
    ("Edit4 holds the address", 36, 56, 200, 71, 20),
    ("Label7 caption", 10, 78, 250, 94, 40),
    ("Edit8 holds the minutes", 16, 100, 70, 115, 5),
    ("Label8 \"minutos\"", 76, 102, 130, 118, 15),
    ("CheckBox4 caption", 30, 125, 240, 141, 30),
    ("CheckBox6 caption", 30, 144, 250, 160, 30),
    ("Label1 \"Cupom Fiscal\"", 8, 166, 100, 182, 20),
    ("ComboBox1 shows the picked event", 14, 187, 230, 202, 20),
    ("Label2 \"Nota Manual\"", 8, 206, 100, 222, 20),
    ("Label3 \"Nota Eletr\u00f4nica\"", 8, 251, 110, 267, 20),
    ("Label5 \"Filial\"", 8, 295, 60, 311, 8),
    ("ComboBox5 shows the picked branch", 14, 316, 205, 331, 20),
    ("lbUF shows the state code, bold", 243, 313, 272, 333, 15),
]
BUTTONS = [("OK caption", 140, PANEL_Y + 5, 190, PANEL_Y + 25, 8),
           ("Cancelar caption", 210, PANEL_Y + 5, 272, PANEL_Y + 25, 20)]


def main():
    args = sys.argv[1:]
    if len(args) != 6 or args[0] not in ("normal", "reduced"):
        raise SystemExit(__doc__)
    mode, path = args[0], args[1]
    x, y, width, height = map(int, args[2:])
    form_check.check((width, height) == (278, 420), "client area %d x %d" % (width, height))
    s = form_check.Client(path, x, y)

    def text(left, top, right, bottom, on_page=True):
        dx, dy = (PAGE_X, PAGE_Y) if on_page else (0, 0)
        pixels = s.rect(left + dx, top + dy, right + dx, bottom + dy)
        background = max(set(pixels), key=pixels.count)
        return sum(sum(abs(a - b) for a, b in zip(p, background)) > 150 for p in pixels)

    def expect(what, region, least, on_page=True):
        n = text(*region, on_page=on_page)
        form_check.check(n >= least, "%s: %d pixels of text" % (what, n))

    def expect_empty(what, region):
        n = text(*region)
        form_check.check(n == 0, "%s: %d pixels of text" % (what, n))

    by_name = {row[0].split()[0]: row for row in NORMAL}
    if mode == "normal":
        for what, left, top, right, bottom, least in NORMAL:
            expect(what, (left, top, right, bottom), least)
    else:
        for name in ("Label4", "CheckBox2"):
            what, left, top, right, bottom, least = by_name[name]
            expect(what, (left, top, right, bottom), least)
        # Inside the focus highlight a focused, empty list may paint within its field.
        expect_empty("ComboBox4 is empty", (137, 14, 235, 23))
        expect_empty("Edit4 is empty", by_name["Edit4"][1:5])
        expect_empty("the hidden controls leave the page empty", (8, 78, 272, 340))
    for what, left, top, right, bottom, least in BUTTONS:
        expect(what, (left, top, right, bottom), least, on_page=False)
    return 1 if form_check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
