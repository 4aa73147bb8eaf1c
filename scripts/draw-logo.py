#!/usr/bin/env python3
"""Draws the application logo: a rounded violet tile with a white "Z" stroke, 128 x 128 RGBA.
    python3 scripts/draw-logo.py   (writes src/desktop_app/qml/assets/zorvanta-logo.png)
"""
import math
import pathlib
import struct
import zlib

SIZE = 128
OUT = pathlib.Path(__file__).resolve().parent.parent / "src/desktop_app/qml/assets/zorvanta-logo.png"


def rounded_tile_coverage(x: float, y: float) -> float:
    inset, radius = 6.0, 26.0
    lo, hi = inset + radius, SIZE - inset - radius
    dx = max(lo - x, 0.0, x - hi)
    dy = max(lo - y, 0.0, y - hi)
    return max(0.0, min(1.0, radius - math.hypot(dx, dy) + 0.5))


def segment_distance(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


Z_STROKES = [(38, 40, 90, 40), (90, 40, 38, 88), (38, 88, 90, 88)]


def pixel(x: int, y: int) -> bytes:
    cx, cy = x + 0.5, y + 0.5
    tile = rounded_tile_coverage(cx, cy)
    if tile <= 0:
        return bytes((0, 0, 0, 0))
    t = (cx + cy) / (2 * SIZE)  # diagonal gradient
    r, g, b = (int(101 + (179 - 101) * t), int(83 + (170 - 83) * t), int(227 + (255 - 227) * t))
    stroke = min(segment_distance(cx, cy, *s) for s in Z_STROKES)
    mark = max(0.0, min(1.0, 6.5 - stroke + 0.5))
    r, g, b = (round(c + (255 - c) * mark) for c in (r, g, b))
    return bytes((r, g, b, round(255 * tile)))


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def main() -> None:
    rows = b"".join(b"\x00" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    OUT.write_bytes(png)


if __name__ == "__main__":
    main()
