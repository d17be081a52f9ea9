#!/usr/bin/env python3
"""Writes the barcode reader's test images: 8-bit grey PNG files with barcodes drawn by zint.

Run from anywhere: python3 make_fixtures.py. Needs Debian's zint (symbols) and zbar-tools (the
decoded texts are cross-checked with zbarimg and printed). Only the standard library is used for
the images themselves.
"""

import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def symbol_rows(symbology, data):
    """The symbol's modules as rows of 0/1 (1 = dark), from zint's hexadecimal dump."""
    out = subprocess.run(["zint", "-b", str(symbology), "-d", data, "--dump"], check=True,
                         capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        digits = line.replace(" ", "").strip()
        if not digits:
            continue
        bits = "".join(format(int(c, 16), "04b") for c in digits)
        rows.append([int(b) for b in bits])
    return rows


def qr_modules(data):
    rows = symbol_rows(58, data)
    size = len(rows)  # a QR code is square; the dump pads each row to whole hex digits
    return [row[:size] for row in rows]


def code128_modules(data):
    row = symbol_rows(20, data)[0]
    while row and row[-1] == 0:
        row.pop()
    return row


class Canvas:
    def __init__(self, width, height, background=None):
        self.width = width
        self.height = height
        self.pixels = bytearray(width * height)
        for y in range(height):
            for x in range(width):
                self.pixels[y * width + x] = background(x, y) if background else 255

    def fill(self, left, top, right, bottom, value):
        for y in range(max(top, 0), min(bottom, self.height)):
            for x in range(max(left, 0), min(right, self.width)):
                self.pixels[y * self.width + x] = value

    def draw_qr(self, data, left, top, scale):
        """Draws the code with a white quiet zone of 4 modules; returns the symbol's pixel box."""
        modules = qr_modules(data)
        size = len(modules)
        quiet = 4 * scale
        self.fill(left - quiet, top - quiet, left + size * scale + quiet, top + size * scale + quiet, 255)
        for my, row in enumerate(modules):
            for mx, dark in enumerate(row):
                if dark:
                    x, y = left + mx * scale, top + my * scale
                    self.fill(x, y, x + scale, y + scale, 0)
        return (left, top, left + size * scale, top + size * scale)

    def draw_code128(self, data, left, top, scale, bar_height):
        """Draws the bars with a white quiet zone of 10 modules; returns the symbol's pixel box."""
        modules = code128_modules(data)
        quiet = 10 * scale
        self.fill(left - quiet, top - quiet, left + len(modules) * scale + quiet, top + bar_height + quiet, 255)
        for mx, dark in enumerate(modules):
            if dark:
                self.fill(left + mx * scale, top, left + (mx + 1) * scale, top + bar_height, 0)
        return (left, top, left + len(modules) * scale, top + bar_height)

    def save_png(self, name):
        raw = b"".join(b"\x00" + bytes(self.pixels[y * self.width:(y + 1) * self.width])
                       for y in range(self.height))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 0, 0, 0, 0)  # 8-bit grey
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
               chunk(b"IEND", b""))
        path = os.path.join(HERE, name)
        with open(path, "wb") as f:
            f.write(png)
        return path


def soft_background(x, y):
    return 200 + (x * 7 + y * 3) % 40


def report(path, box, canvas):
    texts = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True).stdout
    fractions = ""
    if box:
        fractions = " box %.3f %.3f %.3f %.3f" % (box[0] / canvas.width, box[1] / canvas.height,
                                                  box[2] / canvas.width, box[3] / canvas.height)
    print("%s:%s zbarimg: %r" % (os.path.basename(path), fractions, texts.splitlines()))


def main():
    c = Canvas(480, 360, soft_background)
    box = c.draw_qr("ORV-SUBJECT-0042", 28, 28, 4)
    report(c.save_png("qr_top_left.png"), box, c)

    c = Canvas(480, 200, soft_background)
    box = c.draw_code128("SUBJ-1234-A", 60, 60, 2, 80)
    report(c.save_png("code128.png"), box, c)

    c = Canvas(640, 360, soft_background)
    c.draw_code128("CARD-77", 40, 140, 2, 80)
    box = c.draw_qr("https://example.com/s/9", 420, 110, 5)
    report(c.save_png("qr_and_code128.png"), box, c)

    c = Canvas(320, 240, soft_background)
    for i in range(12):
        x, y = (i * 53) % 280, (i * 97) % 200
        c.fill(x, y, x + 24 + (i % 3) * 8, y + 18, 40 + (i * 17) % 120)
    report(c.save_png("no_barcode.png"), None, c)


if __name__ == "__main__":
    main()
