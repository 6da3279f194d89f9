#!/usr/bin/python3
"""Draws the program's neutral images into assets/: logo.ico (the window and page icon),
logo.png (the same emblem for toolkits that cannot read .ico), banner.png and splash.png.

Standard library only (zlib for PNG). The output is byte-for-byte reproducible:
    /usr/bin/python3 tools/make_assets.py [output folder]
"""
import math
import os
import struct
import sys
import zlib

ACCENT = (29, 95, 168)
ACCENT_DARK = (21, 69, 119)
SUN = (242, 178, 51)
GREY = (95, 107, 122)
LIGHT = (213, 219, 225)
WHITE = (255, 255, 255)

SUPERSAMPLE = 3  # samples per pixel edge; shapes are drawn at this scale, then averaged down


class Canvas:
    """An RGBA canvas drawn at SUPERSAMPLE times its size and box-filtered on output."""

    def __init__(self, width, height, background=(255, 255, 255, 255)):
        self.width, self.height = width, height
        self.w, self.h = width * SUPERSAMPLE, height * SUPERSAMPLE
        self.px = [list(background) for _ in range(self.w * self.h)]

    def fill(self, inside, colour, box=None):
        """Paints colour where inside(x, y) holds; x and y are in output pixels."""
        x0, y0, x1, y1 = box if box else (0, 0, self.width, self.height)
        s = SUPERSAMPLE
        rgba = list(colour) + [255] if len(colour) == 3 else list(colour)
        for sy in range(max(0, int(y0 * s)), min(self.h, int(math.ceil(y1 * s)))):
            y = (sy + 0.5) / s
            row = sy * self.w
            for sx in range(max(0, int(x0 * s)), min(self.w, int(math.ceil(x1 * s)))):
                if inside((sx + 0.5) / s, y):
                    self.px[row + sx] = rgba

    def rect(self, x0, y0, x1, y1, colour, radius=0.0):
        def inside(x, y):
            if radius <= 0:
                return True
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
        self.fill(inside, colour, (x0, y0, x1, y1))

    def circle(self, cx, cy, r, colour):
        self.fill(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour,
                  (cx - r, cy - r, cx + r, cy + r))

    def polygon(self, points, colour):
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]

        def inside(x, y):
            hit = False
            j = len(points) - 1
            for i, (xi, yi) in enumerate(points):
                xj, yj = points[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    hit = not hit
                j = i
            return hit
        self.fill(inside, colour, (min(xs), min(ys), max(xs), max(ys)))

    def line(self, x0, y0, x1, y1, width, colour):
        dx, dy = x1 - x0, y1 - y0
        length = math.hypot(dx, dy)
        nx, ny = -dy / length * width / 2, dx / length * width / 2
        self.polygon([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny),
                      (x0 - nx, y0 - ny)], colour)

    def pixels(self):
        """Output rows of RGBA tuples (box filter over each SUPERSAMPLE square)."""
        s, n = SUPERSAMPLE, SUPERSAMPLE * SUPERSAMPLE
        rows = []
        for y in range(self.height):
            row = []
            for x in range(self.width):
                acc = [0, 0, 0, 0]
                for sy in range(y * s, y * s + s):
                    base = sy * self.w
                    for sx in range(x * s, x * s + s):
                        p = self.px[base + sx]
                        for k in range(4):
                            acc[k] += p[k]
                row.append(tuple((v + n // 2) // n for v in acc))
            rows.append(row)
        return rows


def png_bytes(rows):
    """An 8-bit RGBA PNG without time stamps or other variable chunks."""
    height, width = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter type None
        for p in row:
            raw.extend(p)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def ico_bytes(images):
    """A .ico with one 32-bit BMP entry per image (read by browsers and desktop toolkits alike)."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for rows in images:
        size = len(rows)
        xor = bytearray()
        for row in reversed(rows):  # BMP rows run bottom-up
            for r, g, b, a in row:
                xor.extend((b, g, r, a))
        mask_stride = ((size + 31) // 32) * 4
        and_mask = bytes(mask_stride * size)  # transparency comes from the alpha channel
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                             len(xor) + len(and_mask), 0, 0, 0, 0)
        blob = header + bytes(xor) + and_mask
        entries.append(struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32,
                                   len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def draw_emblem(c, x, y, size):
    """The emblem: a blue rounded square with a sun over a three-row panel."""
    c.rect(x, y, x + size, y + size, ACCENT, radius=size * 0.18)
    c.circle(x + size * 0.68, y + size * 0.30, size * 0.15, SUN)
    top, bottom = y + size * 0.50, y + size * 0.84
    left, right = x + size * 0.16, x + size * 0.84
    c.polygon([(left + size * 0.08, top), (right - size * 0.08, top), (right, bottom),
               (left, bottom)], WHITE)
    for k in (1, 2):
        yy = top + (bottom - top) * k / 3
        c.line(left - 0.5, yy, right + 0.5, yy, max(1.0, size * 0.04), ACCENT)
    mid_top, mid_bottom = (left + right) / 2, (left + right) / 2
    c.line(mid_top, top, mid_bottom, bottom, max(1.0, size * 0.04), ACCENT)


# 5x7 capitals for the banner's caption.
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    " ": ["00000"] * 7,
}


def draw_text(c, text, x, y, cell, colour):
    for ch in text:
        for r, bits in enumerate(FONT[ch]):
            for k, bit in enumerate(bits):
                if bit == "1":
                    c.rect(x + k * cell, y + r * cell, x + (k + 1) * cell, y + (r + 1) * cell, colour)
        x += 6 * cell
    return x


def make_logo(size):
    c = Canvas(size, size, background=(255, 255, 255, 0))
    draw_emblem(c, 0, 0, size)
    return c.pixels()


def make_banner():
    c = Canvas(420, 118)
    draw_emblem(c, 16, 19, 80)
    x = draw_text(c, "DER TEST", 116, 30, 4, ACCENT_DARK)
    draw_text(c, "WORKBENCH", 116, 70, 3, GREY)
    c.rect(116, 62, max(x, 116 + 9 * 18) - 4, 64, LIGHT)
    return c.pixels()


def make_splash():
    w, h = 400, 300
    c = Canvas(w, h)
    c.circle(250, 78, 40, SUN)
    # Two panels in perspective, each a grid of cells.
    for ox, oy, scale in ((40, 150, 1.0), (160, 180, 0.8)):
        pw, ph, skew = 150 * scale, 80 * scale, 36 * scale
        corners = [(ox + skew, oy), (ox + skew + pw, oy), (ox + pw, oy + ph), (ox, oy + ph)]
        c.polygon(corners, ACCENT)
        for k in range(1, 4):
            t = k / 4
            c.line(ox + skew * (1 - t), oy + ph * t, ox + skew * (1 - t) + pw, oy + ph * t,
                   2.0, WHITE)
        for k in range(1, 5):
            t = k / 5
            c.line(ox + skew + pw * t, oy, ox + pw * t, oy + ph, 2.0, WHITE)
        c.line(ox + pw * 0.45, oy + ph, ox + pw * 0.45, oy + ph + 30 * scale, 5 * scale, GREY)
    # A line of pylons toward the horizon.
    c.rect(0, 275, w, 278, LIGHT)
    for px, ph in ((344, 70), (380, 50)):
        c.line(px, 275, px - ph * 0.12, 275 - ph, 3, GREY)
        c.line(px, 275, px + ph * 0.12, 275 - ph, 3, GREY)
        c.line(px - ph * 0.25, 275 - ph * 0.85, px + ph * 0.25, 275 - ph * 0.85, 3, GREY)
    c.line(344 - 17, 275 - 60, 380 - 12, 275 - 42, 1.5, GREY)
    c.line(344 + 17, 275 - 60, 380 + 12, 275 - 42, 1.5, GREY)
    return c.pixels()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "assets")
    os.makedirs(out, exist_ok=True)
    files = {
        "logo.ico": ico_bytes([make_logo(s) for s in (16, 32, 48)]),
        "logo.png": png_bytes(make_logo(64)),
        "banner.png": png_bytes(make_banner()),
        "splash.png": png_bytes(make_splash()),
    }
    for name, data in files.items():
        path = os.path.join(out, name)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
