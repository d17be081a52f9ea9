#!/usr/bin/env python3
"""Writes the photo files of the interface pictures' demo catalogue into data/photos/: small JPEG
studio shots (a lit backdrop, a subject and its frame name, each shot with its own colours and
pose) and TWP_005.NEF, a larger JPEG under a raw name that stands in for the live view frame.
Needs python3 and ImageMagick (convert, identify). Run once from anywhere; the files are kept in
the repository, so only run it again to change them."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "data", "photos")
FONT = os.path.join(ROOT, "resources", "DejaVuSans.ttf")

# Shots of the demo catalogue: 600 x 400 landscape frames.
SHOT_WIDTH = 600
SHOT_HEIGHT = 400
NUM_SHOTS = 26

# The live view frame: half the 8256 x 5504 sensor of the zoomed demo camera, kept small on disk.
FRAME_WIDTH = 4128
FRAME_HEIGHT = 2752

BACKDROPS = ["#d9cbb5", "#b8c7d6", "#c9d6b8", "#d6b8c4", "#cfcfcf", "#e0d2a8"]
SUBJECTS = ["#7a3b2e", "#2e4a7a", "#3d6b35", "#6b355e", "#444444", "#8a6a1f", "#1f6f6f"]


def shot_name(index):
    return "TWP_%03d.jpg" % (index + 1)


def draw_subject(width, height, index):
    """ImageMagick draw arguments for a simple figure: body, head and a prop, placed by index."""
    cx = width * (0.35 + 0.3 * ((index * 7) % 11) / 10.0)
    cy = height * 0.62
    body_rx = width * (0.10 + 0.02 * (index % 3))
    body_ry = height * 0.30
    head_r = height * 0.09
    colour = SUBJECTS[index % len(SUBJECTS)]
    prop = SUBJECTS[(index + 3) % len(SUBJECTS)]
    px = width * (0.15 + 0.7 * ((index * 5) % 9) / 8.0)
    return [
        "-fill", colour,
        "-draw", "ellipse %d,%d %d,%d 0,360" % (cx, cy + body_ry * 0.4, body_rx, body_ry),
        "-fill", "#e3c1a4",
        "-draw", "circle %d,%d %d,%d" % (cx, cy - body_ry * 0.75, cx + head_r, cy - body_ry * 0.75),
        "-fill", prop,
        "-draw", "rectangle %d,%d %d,%d" % (px - width * 0.04, height * 0.78, px + width * 0.04, height * 0.98),
    ]


def make_image(path, width, height, index, label, quality):
    backdrop = BACKDROPS[index % len(BACKDROPS)]
    command = ["convert", "-size", "%dx%d" % (width, height), "radial-gradient:%s-#2b2824" % backdrop]
    command += draw_subject(width, height, index)
    command += ["-fill", "white", "-font", FONT, "-pointsize", str(max(10, height // 16)),
                "-gravity", "southeast", "-annotate", "+%d+%d" % (width // 60, height // 60), label]
    command += ["-strip", "-quality", str(quality), "jpeg:" + path]
    subprocess.run(command, check=True)
    size = subprocess.run(["identify", "-format", "%wx%h", "jpeg:" + path], check=True, capture_output=True, text=True)
    if size.stdout.strip() != "%dx%d" % (width, height):
        sys.exit("unexpected size of %s: %s" % (path, size.stdout))


def main():
    os.makedirs(OUT, exist_ok=True)
    for index in range(NUM_SHOTS):
        name = shot_name(index)
        make_image(os.path.join(OUT, name), SHOT_WIDTH, SHOT_HEIGHT, index, name[:-4], 80)
    make_image(os.path.join(OUT, "TWP_005.NEF"), FRAME_WIDTH, FRAME_HEIGHT, 4, "TWP_005", 40)
    for name in sorted(os.listdir(OUT)):
        print("%s %d bytes" % (name, os.path.getsize(os.path.join(OUT, name))))


if __name__ == "__main__":
    main()
