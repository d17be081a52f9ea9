#!/usr/bin/env python3
"""Writes the PTP byte fixtures of the transfer-buffer and PTP-value tests.

The bytes are built here with struct and Python's own UTF-16 codec, independently of the C++ code,
so the tests compare the program's writers and readers against a second implementation of the wire
format. The files are checked in; run this script again after changing it:

    python3 tests/mtp/make_fixtures.py [output folder]

The output folder defaults to tests/data/mtp beside this script. The script also writes the seed
inputs of the reader fuzz target into <output folder>/corpus.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "data", "mtp")


def ptp_string(text):
    """A PTP string: count byte (code units with the terminator), UTF-16LE units, zero unit."""
    units = text.encode("utf-16-le")
    count = len(units) // 2 + 1
    assert count <= 255, "a written PTP string holds at most 254 code units"
    return struct.pack("<B", count) + units + b"\x00\x00"


def ptp_array(fmt, values):
    """A PTP array: u32 count, then each element."""
    return struct.pack("<I", len(values)) + b"".join(struct.pack("<" + fmt, v) for v in values)


def container(ctype, code, transaction_id, payload):
    return struct.pack("<IHHI", 12 + len(payload), ctype, code, transaction_id) + payload


# Texts shared by several fixtures; the C++ tests spell the same texts in UTF-8.
UNICODE_TEXT = "Müller – Straße, café 日本 😀"
LIST_TEXTS = ["DSC_0001.JPG", "Brûlée", ""]


def fixtures():
    out = {}

    # Writers: whole containers or payloads the C++ writers must produce byte for byte.
    out["opensession.bin"] = container(1, 0x1002, 7, struct.pack("<I", 1))
    out["getobjectinfo.bin"] = container(1, 0x1008, 0xFFFFFFFE, struct.pack("<I", 0x00010002))
    out["string_empty.bin"] = ptp_string("")
    out["string_abc.bin"] = ptp_string("abc")
    out["string_unicode.bin"] = ptp_string(UNICODE_TEXT)
    # 300 characters are cut to 254 code units.
    out["string_cut_ascii.bin"] = ptp_string("x" * 254)
    # A surrogate pair that would end past unit 254 is left out whole.
    out["string_cut_pair.bin"] = ptp_string("a" * 253)
    # Two-byte UTF-8 characters count one unit each: 254 of 300 "é" fit.
    out["string_cut_latin.bin"] = ptp_string("é" * 254)
    out["datetime.bin"] = ptp_string("20240131T100000")
    out["datetime_year_padded.bin"] = ptp_string(" 999" + "0102T030405")
    out["values_integers.bin"] = struct.pack(
        "<bBhHiIqQ", -128, 255, -2, 0xBEEF, -123456, 0xDEADBEEF, -1234567890123, 2**64 - 1)
    out["u16_array.bin"] = ptp_array("H", [0x1001, 0x1002, 0x9101])
    out["u32_array.bin"] = ptp_array("I", [0x00010001, 0xFFFFFFFF])
    out["u16_array_empty.bin"] = ptp_array("H", [])

    # Readers: payloads as a camera sends them.
    mixed = b"".join([
        struct.pack("<B", 7),
        struct.pack("<h", -300),
        struct.pack("<I", 0x12345678),
        struct.pack("<Q", 0x0102030405060708),
        ptp_string("Canon EOS R5"),
        # Line feed and terminator are dropped on reading.
        bytes([0x04, 0x41, 0x00, 0x0A, 0x00, 0x42, 0x00, 0x00, 0x00]),
        ptp_array("H", [0x1001, 0x1002, 0x9101]),
        struct.pack("<I", len(LIST_TEXTS)) + b"".join(ptp_string(t) for t in LIST_TEXTS),
        ptp_string("20240131T235959.0"),
        bytes(range(16)),
        ptp_string(UNICODE_TEXT),
        # A camera's empty string: the single count byte 0.
        b"\x00",
    ])
    out["read_mixed.bin"] = mixed

    values = b"".join([
        struct.pack("<b", -5),                                      # INT8
        struct.pack("<Q", 2**32 + 2),                               # UINT64
        ptp_array("H", [1, 2]),                                     # AUINT16
        ptp_array("i", [-1, 0, 7]),                                 # AINT32
        struct.pack("<I", len(LIST_TEXTS)) + b"".join(ptp_string(t) for t in LIST_TEXTS),  # ASTR
        ptp_string("20240131T100000"),                              # STR
    ])
    out["read_values.bin"] = values

    # A u16 array that announces 0xFFFFFFFF elements inside a 20-byte payload.
    out["array_huge_count.bin"] = struct.pack("<I", 0xFFFFFFFF) + struct.pack("<8H", *range(8))
    # A UTF-16 text with a lone high surrogate and a lone low surrogate.
    out["string_lone_surrogates.bin"] = struct.pack("<B", 5) + struct.pack("<5H", 0x41, 0xD800, 0x42, 0xDC00, 0)
    return out


def corpus(fix):
    """Seed inputs of the reader fuzz target: real payloads and a few hostile ones."""
    seeds = {name: fix[name] for name in ("read_mixed.bin", "read_values.bin", "array_huge_count.bin",
                                          "string_unicode.bin", "string_lone_surrogates.bin")}
    seeds["counts_max.bin"] = b"\xff" * 24
    seeds["string_count_past_end.bin"] = struct.pack("<B", 255) + b"A\x00" * 10
    seeds["empty.bin"] = b""
    seeds["deviceinfo_like.bin"] = b"".join([
        struct.pack("<HIH", 100, 6, 100),
        ptp_string("microsoft.com: 1.0"),
        struct.pack("<H", 0),
        ptp_array("H", [0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1014, 0x1015, 0x1016]),
        ptp_array("H", [0x4002, 0x4003, 0x400C]),
        ptp_array("H", [0x5001, 0x5003, 0x5005, 0x500D]),
        ptp_array("H", [0x3801, 0x3000]),
        ptp_array("H", [0x3801]),
        ptp_string("Nikon Corporation"),
        ptp_string("Z 6_2"),
        ptp_string("V1.50"),
        ptp_string("000006012345"),
    ])
    return seeds


def main():
    out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT)
    corpus_dir = os.path.join(out_dir, "corpus")
    os.makedirs(corpus_dir, exist_ok=True)
    fix = fixtures()
    for folder, files in ((out_dir, fix), (corpus_dir, corpus(fix))):
        for name, data in sorted(files.items()):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
