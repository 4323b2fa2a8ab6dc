#!/usr/bin/env python3
"""Checks screenshots of formprobe's window (tests/e2e/form_e2e.sh).

usage: form_check.py window SCREEN.ppm X Y WIDTH HEIGHT
       form_check.py list LIST.ppm LIST_X LIST_Y X Y

X, Y, WIDTH, HEIGHT: the window's client area on the screen, as the X server reports it.
Places below are client pixels; the page's controls sit about (4, 24) in from the page
control's corner on both backends, so each region has a few pixels to spare.

window: the form as the test leaves it before the last OK: client area 278 x 420; the tab
caption; the version list showing the picked item; the address edit enabled (a pure white
field, where a disabled one is grey) with the typed "abc" at its left; the bold label showing
the picked version (the owner's reply changed its caption); the OK caption on its button; the
panel left of the buttons empty.

list: LIST.ppm is the window that came up when the version list was clicked, at LIST_X, LIST_Y
on the screen: it lies under the list's field, is painted (mostly the list's white background)
and shows the six items the owner filled in on entry, as six rows of text.

Prints one line per check; exit code 0 when all pass, 1 when one fails.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ppm import read_ppm  # noqa: E402

WIDTH, HEIGHT = 278, 420
DARK = 110  # a pixel whose channels are all below this is ink


class Client:
    """The window's client area in a screenshot."""

    def __init__(self, path, x, y):
        self.width, self.height, self.pixels = read_ppm(path)
        self.x, self.y = x, y

    def at(self, x, y):
        i = ((self.y + y) * self.width + self.x + x) * 3
        return self.pixels[i:i + 3]

    def rect(self, left, top, right, bottom):
        return [self.at(x, y) for y in range(top, bottom) for x in range(left, right)]

    def ink(self, left, top, right, bottom):
        return sum(all(c < DARK for c in p) for p in self.rect(left, top, right, bottom))


failures = 0


def check(ok, text):
    global failures
    print(("ok   " if ok else "FAIL ") + text)
    if not ok:
        failures += 1


def check_window(path, x, y, width, height):
    check((width, height) == (WIDTH, HEIGHT),
          "client area %d x %d (asked: %d x %d)" % (width, height, WIDTH, HEIGHT))
    s = Client(path, x, y)
    ink = s.ink(2, 2, 70, 22)
    check(ink >= 15, "tab caption in the tab row: %d pixels of ink" % ink)
    ink = s.ink(136, 35, 200, 53)
    check(ink >= 20, "version list shows the picked item: %d pixels of ink" % ink)
    white = s.rect(150, 82, 245, 94)
    bright = sum(p == b"\xff\xff\xff" for p in white)
    check(bright == len(white),
          "address edit enabled: %d of %d pixels of its right part pure white" % (bright, len(white)))
    ink = s.ink(38, 81, 80, 96)
    check(ink >= 10, "typed text at the left of the address edit: %d pixels of ink" % ink)
    ink = s.ink(150, 120, 230, 144)
    check(ink >= 20, "bold label shows the picked version: %d pixels of ink" % ink)
    ink = s.ink(140, 396, 190, 416)
    check(ink >= 8, "OK caption on its button: %d pixels of ink" % ink)
    panel = s.rect(4, 396, 110, 416)
    check(len(set(panel)) == 1, "panel left of the buttons empty: %d colours" % len(set(panel)))


# The version list's field in client pixels: (132, 32) - (266, 53).
LIST_FIELD = (132, 32, 266, 53)


def check_list(path, list_x, list_y, x, y):
    shot = Client(path, 0, 0)
    left, top = list_x - x, list_y - y
    check(abs(left - LIST_FIELD[0]) <= 8 and LIST_FIELD[3] - 4 <= top <= LIST_FIELD[3] + 8,
          "the list opens under its field: at client %d,%d (field %d,%d - %d,%d)"
          % ((left, top) + LIST_FIELD))
    pixels = shot.rect(0, 0, shot.width, shot.height)
    white = sum(p == b"\xff\xff\xff" for p in pixels)
    check(white * 2 >= len(pixels),
          "the list is painted white: %d of %d pixels" % (white, len(pixels)))
    # Inside the frame.
    rows = [shot.ink(2, row, shot.width - 2, row + 1) > 0 for row in range(2, shot.height - 2)]
    # A row of text starts after at least three rows without ink (light parts of anti-aliased
    # letters leave single rows without ink inside a row of text).
    runs = sum(1 for i, ink in enumerate(rows) if ink and not any(rows[max(0, i - 3):i]))
    check(runs == 6, "the list shows six rows of text: %d" % runs)


def main():
    args = sys.argv[1:]
    if len(args) == 6 and args[0] == "window":
        check_window(args[1], *map(int, args[2:]))
    elif len(args) == 6 and args[0] == "list":
        check_list(args[1], *map(int, args[2:]))
    else:
        raise SystemExit(__doc__)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
