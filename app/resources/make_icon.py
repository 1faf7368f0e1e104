#!/usr/bin/env python3
"""Draws the program's icon, lumeno.ico: one group of two images, 32x32 and
16x16, 16 colours each (the standard 16-colour palette). The picture is a
tally, four strokes struck through by a fifth: a hit counter.

    app/resources/make_icon.py [output.ico]

The committed lumeno.ico is this script's output; run it again after
changing the drawing.
"""
import os
import struct
import sys

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
DARK_BLUE, TEAL, WHITE, YELLOW = 4, 6, 15, 11


def draw(size):
    """Rows top to bottom of palette indices; None is transparent."""
    s = size / 32.0
    radius = 5 * s
    grid = [[None] * size for _ in range(size)]
    lo, hi = 0.5, size - 0.5
    for y in range(size):
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            # Distance outside the rounded square's inner rectangle.
            dx = max(lo + radius - cx, 0, cx - (hi - radius))
            dy = max(lo + radius - cy, 0, cy - (hi - radius))
            d = (dx * dx + dy * dy) ** 0.5
            if d <= radius:
                grid[y][x] = DARK_BLUE if d > radius - max(1.0, 2 * s) else TEAL
    # Four upright strokes.
    stroke = max(1, round(2 * s))
    top, bottom = round(7 * s), round(25 * s)
    for i in range(4):
        left = round((8 + 5 * i) * s)
        for y in range(top, bottom):
            for x in range(left, left + stroke):
                grid[y][x] = WHITE
    # The fifth, across them from lower left to upper right.
    x0, y0, x1, y1 = 5 * s, 22 * s, 27 * s, 10 * s
    width = max(1.0, 1.6 * s)
    for y in range(size):
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            t = ((px - x0) * (x1 - x0) + (py - y0) * (y1 - y0)) / ((x1 - x0) ** 2 + (y1 - y0) ** 2)
            if 0 <= t <= 1:
                qx, qy = x0 + t * (x1 - x0), y0 + t * (y1 - y0)
                if ((px - qx) ** 2 + (py - qy) ** 2) ** 0.5 <= width / 2 + 0.3:
                    grid[y][x] = YELLOW
    return grid


def image(size):
    """One icon image: header, palette, colour bits and mask, bottom-up."""
    grid = draw(size)
    colour_row = (size * 4 + 31) // 32 * 4
    mask_row = (size + 31) // 32 * 4
    colour = bytearray()
    mask = bytearray()
    for row in reversed(grid):
        bits = bytearray(colour_row)
        for x, index in enumerate(row):
            value = 0 if index is None else index
            bits[x // 2] |= value << (4 if x % 2 == 0 else 0)
        colour += bits
        m = bytearray(mask_row)
        for x, index in enumerate(row):
            if index is None:
                m[x // 8] |= 0x80 >> (x % 8)
        mask += m
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, len(colour) + len(mask), 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    return header + palette + bytes(colour) + bytes(mask)


def icon(sizes):
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "lumeno.ico")
    with open(path, "wb") as f:
        f.write(icon([32, 16]))


if __name__ == "__main__":
    main()
