#!/usr/bin/env python3
"""Writes the byte fixtures of the simulated test camera's tests.

The bytes are built here with struct from the ObjectInfo layout of the PTP standard, independently
of the C++ code, so the tests compare what a simulated camera sends against a second writer of the
wire format. The files are checked in; run this script again after changing it:

    python3 tests/cameratransport/make_fixtures.py [output folder]

The output folder defaults to tests/data/cameratransport beside this script.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "data", "cameratransport")

# The size of the photo file the test puts in the folder.
PHOTO_BYTES = 1234

FORMAT_UNDEFINED = 0x3000


def objectinfo_fixed(compressed_size):
    """The 52 bytes of an ObjectInfo data set before the file name, as a simulated camera sends them."""
    return struct.pack(
        "<IHHIHIIIIIIIHII",
        0,  # storage id
        FORMAT_UNDEFINED,  # object format
        0,  # protection status
        compressed_size,  # object compressed size
        FORMAT_UNDEFINED,  # thumbnail format
        0,  # thumbnail compressed size
        0,  # thumbnail width
        0,  # thumbnail height
        0,  # image width
        0,  # image height
        1,  # image bit depth
        0,  # parent object
        0,  # association type
        0,  # association description
        0,  # sequence number
    )


def fixtures():
    fixed = objectinfo_fixed(PHOTO_BYTES)
    assert len(fixed) == 52
    return {"objectinfo_fixed_1234.bin": fixed}


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    os.makedirs(out_dir, exist_ok=True)
    for name, data in sorted(fixtures().items()):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
