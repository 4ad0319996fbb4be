#!/usr/bin/env python3
"""Draws the three images of the open-in-browser page into image/ as RGBA PNG files.

  tools/images/draw_pay_images.py [OUT_DIR]   (default: image/ of the repository)

arrow.png points at the top-right menu button of the in-app browser; tips.png is the hint (the
menu button, an arrow, a globe: "open it in the browser"); menu.png is a sample of the menu with
the browser entry highlighted. The output is deterministic, so the files change only with this
script.
"""
import math
import os
import struct
import sys
import zlib

WHITE = (255, 255, 255, 255)
GREY = (200, 200, 200, 255)
DARK = (90, 90, 90, 255)
GREEN = (26, 173, 25, 255)
PANEL = (247, 247, 247, 255)
CLEAR = (0, 0, 0, 0)


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = [[CLEAR] * width for _ in range(height)]

    def fill(self, inside, color):
        for y in range(self.h):
            row = self.px[y]
            for x in range(self.w):
                if inside(x + 0.5, y + 0.5):
                    row[x] = color

    def png(self):
        raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in self.px)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        header = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, width):
    return lambda x, y: (r - width) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment(ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2
    return inside


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        s1, s2, s3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return inside


def arrow_head(tip, direction, size):
    ux, uy = direction
    n = math.hypot(ux, uy)
    ux, uy = ux / n, uy / n
    bx, by = tip[0] - ux * size, tip[1] - uy * size
    return triangle(tip, (bx - uy * size * 0.6, by + ux * size * 0.6),
                    (bx + uy * size * 0.6, by - ux * size * 0.6))


def three_dots(c, cx, cy, gap, r, color):
    for i in (-1, 0, 1):
        c.fill(circle(cx + i * gap, cy, r), color)


def globe(c, cx, cy, r, color):
    c.fill(ring(cx, cy, r, 6), color)
    c.fill(segment(cx - r, cy, cx + r, cy, 5), color)
    c.fill(segment(cx, cy - r, cx, cy + r, 5), color)

    def meridian(x, y):
        # An ellipse half as wide as the globe.
        v = ((x - cx) / (r * 0.5)) ** 2 + ((y - cy) / r) ** 2
        return 0.78 <= v <= 1.0
    c.fill(meridian, color)


def draw_arrow():
    c = Canvas(200, 200)
    # A curved stroke from the lower left up to the top-right corner.
    points = [(30 + 120 * t, 190 - 130 * t - 30 * math.sin(math.pi * t)) for t in
              [i / 24 for i in range(25)]]
    for (ax, ay), (bx, by) in zip(points, points[1:]):
        c.fill(segment(ax, ay, bx, by, 12), WHITE)
    (ax, ay), (bx, by) = points[-2], points[-1]
    c.fill(arrow_head((bx + 18, by - 12), (bx - ax, by - ay), 44), WHITE)
    return c


def draw_tips():
    c = Canvas(600, 200)
    c.fill(rounded_rect(20, 20, 580, 180, 30), (255, 255, 255, 40))
    # The menu button, an arrow, and the browser's globe.
    c.fill(ring(130, 100, 52, 6), WHITE)
    three_dots(c, 130, 100, 22, 8, WHITE)
    c.fill(segment(215, 100, 360, 100, 10), WHITE)
    c.fill(arrow_head((395, 100), (1, 0), 40), WHITE)
    globe(c, 480, 100, 56, WHITE)
    return c


def draw_menu():
    c = Canvas(600, 420)
    c.fill(rounded_rect(0, 0, 599, 419, 24), PANEL)
    # Two rows of four entries; the browser entry (second row, last) is highlighted.
    for row in range(2):
        for col in range(4):
            cx, cy = 90 + col * 140, 120 + row * 180
            if (row, col) == (1, 3):
                c.fill(circle(cx, cy, 56), GREEN)
                globe(c, cx, cy, 34, WHITE)
                c.fill(rounded_rect(cx - 50, cy + 68, cx + 50, cy + 80, 6), GREEN)
            else:
                c.fill(rounded_rect(cx - 48, cy - 48, cx + 48, cy + 48, 20), WHITE)
                c.fill(rounded_rect(cx - 24, cy - 24, cx + 24, cy + 24, 8), GREY)
                c.fill(rounded_rect(cx - 40, cy + 68, cx + 40, cy + 80, 6), GREY)
    c.fill(segment(40, 222, 560, 222, 2), GREY)
    three_dots(c, 300, 20, 14, 4, DARK)
    return c


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "image")
    os.makedirs(out, exist_ok=True)
    for name, draw in (("arrow", draw_arrow), ("tips", draw_tips), ("menu", draw_menu)):
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(draw().png())


if __name__ == "__main__":
    main()
