#!/usr/bin/env python3
"""Writes the message byte fixtures of the message tests.

An encoder of the message wire format of its own, built with struct from the layout tables (the
64-byte header, the 16-byte field node, the payload sizes and alignments, the tree layout rules),
so the tests compare the program's builder against a second implementation. The message tests run
this script into a temporary folder every time, so the fixtures always are what it writes now:

    python3 tests/support/peer/msg_encoder.py [output folder]

It also writes the seed inputs of the message fuzz target into <output folder>/corpus. Without an
output folder it writes only those seeds, into tests/data/msg/corpus, where the
corpus is kept: run it so after changing them.

Layout summary, as this encoder writes it:
  header  <5I2H8I8s  marker, num_bytes, data_offset, seq_num, user_id, msg_id, reserved, msg_type,
                     flags, reserved, src_id, src_session, reserved, dst_id, dst_session,
                     8 reserved bytes
  node    <IHBBII    num_bytes, field, datatype, reserved, next_offset, base_offset
  Nodes start at the next 4-byte boundary; a payload follows its node at the payload's alignment
  (counted from the message start); padding and reserved bytes are 0. A container's base_offset is
  16 and its num_bytes runs from its first child to the last byte written inside it; an empty one
  has base_offset 0 and num_bytes 16. Payloads of 0 bytes have base_offset 0.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "..", "data", "msg")

MARKER = 0x6D71
HEADER = struct.Struct("<5I2H8I8s")
NODE = struct.Struct("<IHBBII")
assert HEADER.size == 64 and NODE.size == 16

BOOL, S32, U32, S64, U64, F32, STR, ASTR, RAW, OBJECT, ARRAY = range(11)
REQUEST, REPLY, EVENT = range(3)
NACK, UNTRACKED = 1, 2

# datatype -> (struct format, alignment) of the fixed-size payloads
SCALARS = {BOOL: ("<B", 1), S32: ("<i", 4), U32: ("<I", 4), S64: ("<q", 8), U64: ("<Q", 8), F32: ("<f", 4)}


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def payload_of(datatype, value):
    """The payload bytes of a non-container node and their alignment."""
    if datatype in SCALARS:
        fmt, alignment = SCALARS[datatype]
        return struct.pack(fmt, value), alignment
    if datatype == STR:
        return value.encode("utf-8") + b"\x00", 1
    if datatype == ASTR:
        return b"".join(s.encode("utf-8") + b"\x00" for s in value), 1
    if datatype == RAW:
        return bytes(value), 1
    raise ValueError("unknown datatype %r" % datatype)


def pad(buf, to):
    buf.extend(b"\x00" * (to - len(buf)))


def encode_node(buf, start, field, datatype, value):
    """Appends one node (and its subtree) to buf; returns the node's offset in buf."""
    node = start + align(len(buf) - start, 4)
    pad(buf, node)
    buf.extend(b"\x00" * NODE.size)
    if datatype in (OBJECT, ARRAY):
        first = prev = None
        for child in value:
            at = encode_node(buf, start, *child)
            if prev is None:
                first = at
            else:
                struct.pack_into("<I", buf, prev + 8, at - prev)
            prev = at
        if first is None:
            base, num = 0, NODE.size
        else:
            base, num = first - node, len(buf) - first
    else:
        payload, alignment = payload_of(datatype, value)
        if payload:
            at = start + align(len(buf) - start, alignment)
            pad(buf, at)
            buf.extend(payload)
            base, num = at - node, len(payload)
        else:
            base, num = 0, 0
    NODE.pack_into(buf, node, num, field, datatype, 0, 0, base)
    return node


def header(num_bytes, data_offset, msg_id, seq_num=0, user_id=0, msg_type=REQUEST, flags=0, src_id=0,
           src_session=0, dst_id=0, dst_session=0):
    return HEADER.pack(MARKER, num_bytes, data_offset, seq_num, user_id, msg_id, 0, msg_type, flags, 0, src_id,
                       src_session, 0, dst_id, dst_session, b"\x00" * 8)


def message(msg_id, children, root=OBJECT, **fields):
    buf = bytearray(HEADER.size)
    data_offset = encode_node(buf, 0, 0, root, children)
    buf[0:HEADER.size] = header(len(buf), data_offset, msg_id, **fields)
    return bytes(buf)


def camera_update_fields():
    """About 80 fields of every kind, the size of a camera update."""
    fields = []
    for i in range(80):
        field = 1004 + i
        kind = i % 8
        if kind == 0:
            fields.append((field, BOOL, i % 16 == 0))
        elif kind == 1:
            fields.append((field, S32, -1000 * i))
        elif kind == 2:
            fields.append((field, U32, 77777 * i))
        elif kind == 3:
            fields.append((field, S64, -(i << 40)))
        elif kind == 4:
            fields.append((field, U64, i << 50))
        elif kind == 5:
            fields.append((field, F32, i * 0.25))
        elif kind == 6:
            fields.append((field, STR, "value %d" % i))
        else:
            fields.append((field, RAW, bytes([i]) * (i % 5)))
    return fields


def fixtures():
    out = {}
    out["header_only_nack.bin"] = header(64, 0, 2029, seq_num=7, user_id=9, msg_type=REPLY, flags=NACK, src_id=3,
                                         src_session=4, dst_id=5, dst_session=6)
    out["empty_object.bin"] = message(2000, [])
    out["bool_u64.bin"] = message(10000, [(10000, BOOL, True), (10004, U64, 0x0102030405060708)])
    out["scalars.bin"] = message(10000, [
        (10000, BOOL, False),
        (10001, S32, -123456),
        (10002, U32, 0xDEADBEEF),
        (10003, S64, -2**63),
        (10004, U64, 2**64 - 1),
        (10005, F32, 1.5),
        (10005, F32, -0.1),
        (10000, BOOL, True),
    ])
    out["texts.bin"] = message(10000, [
        (10006, STR, ""),
        (10006, STR, "Müller – Straße"),
        (10007, ASTR, []),
        (10007, ASTR, ["a", "", "bc"]),
        (10008, RAW, b""),
        (10008, RAW, b"abc"),
        (10008, RAW, bytes(range(70))),
        (10004, U64, 7),
    ])
    out["nested.bin"] = message(2027, [
        (1000, OBJECT, [
            (1017, U32, 42),
            (1020, STR, "Cam A"),
            (1028, ARRAY, [(0, U32, 1), (0, U32, 2), (0, OBJECT, [(1027, S32, -3)])]),
            (10009, OBJECT, []),
            (10010, ARRAY, []),
        ]),
        (1092, BOOL, True),
    ])
    out["array_root.bin"] = message(10000, [(0, U32, 1), (0, STR, "x"), (0, ARRAY, [(0, BOOL, True)])], root=ARRAY)
    out["camera_update.bin"] = message(2027, [(1000, OBJECT, camera_update_fields())])
    return out


def corpus(valid):
    """Seeds of the fuzz target: every fixture and a deep tree ("valid_"), and messages that fail in
    known ways ("invalid_")."""
    seeds = {"valid_" + name: data for name, data in valid.items()}
    nested = valid["nested.bin"]
    seeds["invalid_marker.bin"] = b"\x00" + nested[1:]
    seeds["invalid_truncated.bin"] = nested[:-3]
    seeds["invalid_header_only_65.bin"] = header(65, 0, 2029) + b"\x00"
    seeds["invalid_data_offset_32.bin"] = header(80, 32, 2029) + NODE.pack(16, 0, OBJECT, 0, 0, 0)
    # A text whose payload does not end with its NUL.
    text = bytearray(message(10000, [(10006, STR, "abc")]))
    text[-1] = ord("d")
    seeds["invalid_str_without_nul.bin"] = bytes(text)
    # The last child's payload reaches past its container.
    last = bytearray(message(10000, [(10008, RAW, b"abcd")]))
    struct.pack_into("<I", last, 80, 200)
    seeds["invalid_last_child_past_end.bin"] = bytes(last)
    # Forty nested arrays around one number.
    tree = (0, U32, 40)
    for _ in range(40):
        tree = (0, ARRAY, [tree])
    seeds["valid_deep_arrays.bin"] = message(10000, [tree])
    return seeds


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    corpus_dir = os.path.join(out_dir, "corpus")
    os.makedirs(corpus_dir, exist_ok=True)
    valid = fixtures()
    if len(sys.argv) > 1:
        for name, data in sorted(valid.items()):
            with open(os.path.join(out_dir, name), "wb") as f:
                f.write(data)
    for name, data in sorted(corpus(valid).items()):
        with open(os.path.join(corpus_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
