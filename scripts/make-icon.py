#!/usr/bin/env python3
"""Rasterises the report page's logo into the 32 x 32 RGBA PNG of its icon link.

Prints the data URI to paste into src/report/page.html; with --png FILE it also
writes the image. --size N draws another size, as for the desktop icons under
packaging/icons (scripts/make-icon.py --size 256 --png packaging/icons/256.png).
Uses only the standard library so it runs anywhere.

The shapes are those of the logo SVG in page.html (view box 0 0 220 220). The
envelope's stroke is drawn heavier than the SVG's 3 units up to 64 px: there
those would be under a pixel and the envelope would all but vanish.
"""
import argparse
import base64
import math
import struct
import zlib

VIEW = 220.0

BACKGROUND = (0x0A, 0x0F, 0x1E)
GLYPH = (0xFF, 0xFF, 0xFF)
ACCENT = (0x00, 0xD4, 0xFF)

# The monogram: a bold geometric "V", as the path in page.html.
GLYPH_POLYGON = [(24, 32), (62, 32), (90, 108), (118, 32), (156, 32), (108, 162), (72, 162)]
ENVELOPE = (91.0, 110.0, 110.0, 78.0, 5.0)  # x, y, width, height, corner radius
FLAP = [(91, 110), (146, 152), (201, 110)]
ENVELOPE_FILL_OPACITY = 0.12
SVG_STROKE = 3.0
SMALL_STROKE = 7.0


def rounded_rect_sdf(px, py, x, y, w, h, r):
    """Signed distance to a rounded rectangle: negative inside."""
    cx, cy = x + w / 2, y + h / 2
    qx = abs(px - cx) - (w / 2 - r)
    qy = abs(py - cy) - (h / 2 - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def inside_polygon(px, py, points):
    inside = False
    n = len(points)
    for i in range(n):
        x1, y1 = points[i]
        x2, y2 = points[(i + 1) % n]
        if (y1 > py) != (y2 > py) and px < x1 + (py - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def over(dst, colour, alpha):
    """Source-over compositing of a straight colour onto a premultiplied RGBA sample."""
    r, g, b, a = dst
    return (colour[0] * alpha + r * (1 - alpha), colour[1] * alpha + g * (1 - alpha),
            colour[2] * alpha + b * (1 - alpha), alpha + a * (1 - alpha))


def sample(px, py, stroke):
    rgba = (0.0, 0.0, 0.0, 0.0)
    if rounded_rect_sdf(px, py, 0, 0, VIEW, VIEW, 36) > 0:
        return rgba
    rgba = over(rgba, BACKGROUND, 1.0)
    if inside_polygon(px, py, GLYPH_POLYGON):
        rgba = over(rgba, GLYPH, 1.0)
    edge = rounded_rect_sdf(px, py, *ENVELOPE)
    if edge < 0:
        rgba = over(rgba, ACCENT, ENVELOPE_FILL_OPACITY)
    on_flap = min(segment_distance(px, py, FLAP[i], FLAP[i + 1]) for i in range(len(FLAP) - 1))
    if abs(edge) <= stroke / 2 or on_flap <= stroke / 2:
        rgba = over(rgba, ACCENT, 1.0)
    return rgba


def render(size):
    scale = VIEW / size
    stroke = SMALL_STROKE if size <= 64 else SVG_STROKE
    samples = 8 if size <= 64 else 4  # per axis; large icons have pixels to spare
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    s = sample((x + (sx + 0.5) / samples) * scale, (y + (sy + 0.5) / samples) * scale, stroke)
                    for i in range(4):
                        acc[i] += s[i]
            n = samples * samples
            alpha = acc[3] / n
            if alpha == 0:
                row += bytes(4)
                continue
            row += bytes(round(acc[i] / n / alpha) for i in range(3))
            row.append(round(alpha * 255))
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every line
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--png", help="also write the image to this file")
    parser.add_argument("--size", type=int, default=32, help="width and height in pixels (default 32)")
    args = parser.parse_args()
    data = png(render(args.size))
    if args.png:
        with open(args.png, "wb") as f:
            f.write(data)
    print("data:image/png;base64," + base64.b64encode(data).decode("ascii"))


if __name__ == "__main__":
    main()
