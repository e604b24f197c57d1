#!/usr/bin/env python3
"""Writes the program's Windows icon (a .ico of 16, 24, 32, 48 and 256 px).

The picture is drawn here rather than kept as a binary file: a blue rounded
square with a white arrow pointing down into a tray. Edges are smoothed by
sampling each pixel several times. Usage: make-icon.py OUT.ico
"""
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
TOP = (0x2a, 0x8b, 0xf2)
BOTTOM = (0x0b, 0x4f, 0xa8)


def in_rounded_square(x, y, margin=0.03, radius=0.19):
    lo, hi = margin, 1 - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def in_mark(x, y):
    """The white arrow and tray (y grows downwards)."""
    if 0.42 <= x <= 0.58 and 0.15 <= y <= 0.47:
        return True
    if in_triangle(x, y, (0.25, 0.44), (0.75, 0.44), (0.5, 0.69)):
        return True
    if 0.19 <= x <= 0.81 and 0.75 <= y <= 0.85:
        return True
    return (0.19 <= x <= 0.29 or 0.71 <= x <= 0.81) and 0.58 <= y <= 0.85


def render(size):
    """Rows of straight (not premultiplied) RGBA pixels, top row first."""
    n = 2 if size >= 128 else 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            inside = white = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if in_rounded_square(x, y):
                        inside += 1
                        white += in_mark(x, y)
            t = py / max(size - 1, 1)
            blue = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
            if inside:
                w = white / inside
                rgb = [round(c + (255 - c) * w) for c in blue]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(255 * inside / (n * n))])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rows):
    # A 32-bit bitmap is stored bottom-up in BGRA, followed by an all-clear
    # 1-bit mask (the alpha channel is what Windows uses).
    mask_row = ((size + 31) // 32) * 4
    pixels = bytearray()
    for r in reversed(rows):
        for i in range(0, len(r), 4):
            pixels += bytes((r[i + 2], r[i + 1], r[i], r[i + 3]))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + mask_row * size, 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask_row * size)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-icon.py OUT.ico")
    # Vista and later read PNG inside an icon; it keeps the 256 px image small.
    images = [(s, png(s, render(s)) if s == 256 else dib(s, render(s))) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1] + ".tmp", "wb") as f:
        f.write(out)
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])


if __name__ == "__main__":
    main()
