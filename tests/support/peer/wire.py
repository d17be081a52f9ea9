"""Shared helpers of the peer programs: the message wire format comes from msg_encoder.py beside this
file; this adds the reading of a received header and of one U32 field."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import msg_encoder as enc  # noqa: E402

HEADER_FIELDS = ("marker", "num_bytes", "data_offset", "seq_num", "user_id", "msg_id", "reserved0", "msg_type",
                 "flags", "reserved1", "src_id", "src_session", "reserved2", "dst_id", "dst_session", "reserved3")


def read_header(data):
    """The header of a received message as a dict; raises ValueError when it is not a whole message."""
    if len(data) < enc.HEADER.size:
        raise ValueError("message shorter than its header: %d bytes" % len(data))
    header = dict(zip(HEADER_FIELDS, enc.HEADER.unpack_from(data, 0)))
    if header["marker"] != enc.MARKER:
        raise ValueError("bad marker 0x%x" % header["marker"])
    if header["num_bytes"] != len(data):
        raise ValueError("num_bytes %d but %d bytes received" % (header["num_bytes"], len(data)))
    return header


def find_u32(data, header, field):
    """The U32 child `field` of the root object, or None."""
    root = header["data_offset"]
    if root == 0:
        return None
    num, _, datatype, _, _, base = enc.NODE.unpack_from(data, root)
    if datatype not in (enc.OBJECT, enc.ARRAY) or base == 0:
        return None
    node = root + base
    while True:
        num, child_field, datatype, _, next_offset, base = enc.NODE.unpack_from(data, node)
        if child_field == field and datatype == enc.U32:
            return struct.unpack_from("<I", data, node + base)[0]
        if next_offset == 0:
            return None
        node += next_offset
