#!/usr/bin/env python3
"""Checks a screenshot of the loader's status popup as shown by popupshot.

usage: popup_check.py SCREEN.ppm COLOURS

SCREEN.ppm is the whole screen (binary PPM, P6); COLOURS is the line popupshot prints,
"popup window=RRGGBB shadow=RRGGBB highlight=RRGGBB text=RRGGBB".  The popup is found on the
screen by its 200 x 100 frame in the shadow colour; then, in window coordinates:

- the window frame and the bar frame (5,71)-(195,95) are drawn in the shadow colour;
- the title "Carregando..." left ink at (4,3) onwards;
- the text line (5,51)-(195,68) holds text, and its right part (x >= 150) is clear: popupshot
  first reports a text longer than the line and then a short one, so leftovers of the long text
  show there when the line is not cleared before the short text is drawn;
- the gap between the text line and the bar holds nothing;
- on every row of the bar, exactly 94 of the 188 inner pixels are the highlight colour, the
  leftmost ones, and the rest is the window colour (50 percent).

Prints one line per check; exit code 0 when all pass, 1 when one fails, 2 when no popup is
found.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ppm import read_ppm  # noqa: E402

WIDTH, HEIGHT = 200, 100
TEXT_LINE = (5, 51, 195, 68)
BAR = (5, 71, 195, 95)
INNER = (6, 72, 194, 94)
CLEAR_FROM_X = 150
FILLED = 94


def parse_colours(line):
    colours = {}
    for item in line.split()[1:]:
        name, _, value = item.partition("=")
        colours[name] = bytes.fromhex(value)
    return colours


class Screen:
    def __init__(self, path):
        self.width, self.height, self.pixels = read_ppm(path)

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return self.pixels[i:i + 3]

    def row(self, y, x0, x1):
        """Pixels x0..x1-1 of row y as a list of 3-byte values."""
        base = y * self.width * 3
        return [self.pixels[base + x * 3:base + x * 3 + 3] for x in range(x0, x1)]

    def find_frame(self, shadow):
        """Top-left corner of a WIDTH x HEIGHT frame in the shadow colour, or None."""
        run = shadow * WIDTH
        stride = self.width * 3
        for y in range(self.height - HEIGHT + 1):
            line = self.pixels[y * stride:(y + 1) * stride]
            start = line.find(run)
            while start >= 0:
                if start % 3 == 0:
                    x = start // 3
                    if x + WIDTH <= self.width and self.is_frame(x, y, shadow):
                        return x, y
                start = line.find(run, start + 1)
        return None

    def is_frame(self, x, y, shadow):
        return (all(p == shadow for p in self.row(y + HEIGHT - 1, x, x + WIDTH)) and
                all(self.at(x, y + i) == shadow and self.at(x + WIDTH - 1, y + i) == shadow
                    for i in range(HEIGHT)))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    screen = Screen(sys.argv[1])
    colours = parse_colours(sys.argv[2])
    window, shadow, highlight = colours["window"], colours["shadow"], colours["highlight"]

    origin = screen.find_frame(shadow)
    if origin is None:
        print("FAIL no 200 x 100 frame in the shadow colour #%s on the screen" % shadow.hex())
        return 2
    ox, oy = origin
    print("found the popup at %d,%d" % (ox, oy))

    def px(x, y):
        return screen.at(ox + x, oy + y)

    def rect_pixels(left, top, right, bottom):
        return [px(x, y) for y in range(top, bottom) for x in range(left, right)]

    failures = 0

    def check(ok, text):
        nonlocal failures
        print(("ok   " if ok else "FAIL ") + text)
        if not ok:
            failures += 1

    check(len({window, shadow, highlight}) == 3,
          "window, shadow and highlight colours differ (#%s, #%s, #%s)"
          % (window.hex(), shadow.hex(), highlight.hex()))

    left, top, right, bottom = BAR
    bar_frame = ([px(x, top) for x in range(left, right)] +
                 [px(x, bottom - 1) for x in range(left, right)] +
                 [px(left, y) for y in range(top, bottom)] +
                 [px(right - 1, y) for y in range(top, bottom)])
    check(all(p == shadow for p in bar_frame), "bar frame (5,71)-(195,95) in the shadow colour")

    title_ink = sum(p != window for p in rect_pixels(4, 3, 120, 17))
    check(title_ink >= 20, "title drawn at (4,3): %d pixels of ink" % title_ink)

    left, top, right, bottom = TEXT_LINE
    text_ink = sum(p != window for p in rect_pixels(left, top, CLEAR_FROM_X, bottom))
    check(text_ink >= 20, "status text drawn on the text line: %d pixels of ink" % text_ink)
    leftover = sum(p != window for p in rect_pixels(CLEAR_FROM_X, top, right, bottom))
    check(leftover == 0,
          "text line clear from x=%d on (nothing left of the longer text): %d pixels of ink"
          % (CLEAR_FROM_X, leftover))
    gap = sum(p != window for p in rect_pixels(1, TEXT_LINE[3], WIDTH - 1, BAR[1]))
    check(gap == 0, "nothing between the text line and the bar: %d pixels" % gap)

    left, top, right, bottom = INNER
    expected = [highlight] * FILLED + [window] * (right - left - FILLED)
    bad_rows = []
    for y in range(top, bottom):
        row = [px(x, y) for x in range(left, right)]
        if row != expected:
            bad_rows.append((y, sum(p == highlight for p in row)))
    middle = [px(x, (top + bottom) // 2) for x in range(left, right)]
    check(not bad_rows,
          "bar rows: the %d leftmost of %d inner pixels highlight #%s, the rest window #%s "
          "(middle row: %d highlight)%s"
          % (FILLED, right - left, highlight.hex(), window.hex(),
             sum(p == highlight for p in middle),
             "" if not bad_rows else "; wrong rows (y, highlight count): %s" % bad_rows[:5]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
