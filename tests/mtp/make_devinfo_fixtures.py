#!/usr/bin/env python3
"""Writes the PTP data set fixtures of the DeviceInfo, ObjectInfo and DevicePropDesc tests.

The payloads stand for what a Canon-, a Nikon- and a Sony-like body send. They are built here with
struct and Python's own UTF-16 codec, independently of the C++ code. Each data set payload
<name>.bin comes with <name>.fields, one line per field in wire order: "<start> <end> <field>", the
payload byte range of the field, so that the tests can cut the payload at every field boundary.
The files are checked in; run this script again after changing it:

    python3 tests/mtp/make_devinfo_fixtures.py [output folder]

The output folder defaults to tests/data/mtp/devinfo beside this script.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "data", "mtp", "devinfo")


def ptp_string(text):
    """A PTP string: count byte (code units with the terminator), UTF-16LE units, zero unit.
    The empty text is the single count byte 0."""
    if text == "":
        return b"\x00"
    units = text.encode("utf-16-le")
    count = len(units) // 2 + 1
    assert count <= 255
    return struct.pack("<B", count) + units + b"\x00\x00"


def u16_array(values):
    return struct.pack("<I", len(values)) + b"".join(struct.pack("<H", v) for v in values)


class DataSet:
    """Collects the fields of one payload with their byte ranges."""

    def __init__(self):
        self.payload = b""
        self.fields = []

    def add(self, name, data):
        start = len(self.payload)
        self.payload += data
        self.fields.append((start, len(self.payload), name))
        return self

    def fields_text(self):
        return "".join("%d %d %s\n" % f for f in self.fields)


def device_info(manufacturer, model, version, serial, vendor_id, vendor_version, extensions, operations,
                events, properties, capture, playback):
    d = DataSet()
    d.add("standard_version", struct.pack("<H", 100))
    d.add("extension_id", struct.pack("<I", vendor_id))
    d.add("mtp_version", struct.pack("<H", vendor_version))
    d.add("extensions", ptp_string(extensions))
    d.add("functional_mode", struct.pack("<H", 0))
    d.add("supported_operations", u16_array(operations))
    d.add("supported_events", u16_array(events))
    d.add("supported_properties", u16_array(properties))
    d.add("capture_formats", u16_array(capture))
    d.add("playback_formats", u16_array(playback))
    d.add("manufacturer", ptp_string(manufacturer))
    d.add("model", ptp_string(model))
    d.add("device_version", ptp_string(version))
    d.add("serial_number", ptp_string(serial))
    return d


CANON_OPS = [0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100B, 0x1014, 0x1015,
             0x1016, 0x9101, 0x9102, 0x9110, 0x9114, 0x9115, 0x9116, 0x9127, 0x9128, 0x9153]
CANON_EVENTS = [0x4002, 0x4004, 0x400C, 0xC101, 0xC102, 0xC189]
CANON_PROPS = [0x5001, 0xD303, 0xD402, 0xD406, 0xD407]
CANON_CAPTURE = [0x3801, 0xB108]
CANON_PLAYBACK = [0x3000, 0x3001, 0x3801, 0xB103, 0xB104, 0xB108]

NIKON_OPS = [0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100E, 0x1014, 0x1015,
             0x1016, 0x101B, 0x90C0, 0x90C1, 0x90C7, 0x90C8, 0x9201, 0x9202, 0x9203]
NIKON_EVENTS = [0x4002, 0x4003, 0x4006, 0x400A, 0xC101, 0xC102]
NIKON_PROPS = [0x5001, 0x5003, 0x5004, 0x5005, 0x5007, 0x500A, 0x500B, 0x500D, 0x500E, 0x500F, 0x5010,
               0x5013, 0xD0E0]
NIKON_CAPTURE = [0x3801, 0x3000, 0x3801]
NIKON_PLAYBACK = [0x3000, 0x3001, 0x3801, 0x300D]

SONY_OPS = [0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x1014, 0x1015, 0x9201,
            0x9202, 0x9203, 0x9204, 0x9205, 0x9207, 0x9209]
SONY_EVENTS = [0xC201, 0xC202, 0xC203]
SONY_PROPS = [0x5003, 0x5004, 0x5005, 0x5007, 0x500A, 0x500E, 0xD200, 0xD201]
SONY_CAPTURE = [0x3801, 0xB101]
SONY_PLAYBACK = [0x3001, 0x3801, 0xB101, 0x300D]


def object_info(storage, fmt, size, width, height, parent, filename, captured, modified, with_dates=True):
    d = DataSet()
    d.add("storage_id", struct.pack("<I", storage))
    d.add("format", struct.pack("<H", fmt))
    d.add("protection", struct.pack("<H", 0))
    d.add("num_bytes", struct.pack("<I", size))
    d.add("thumb_format", struct.pack("<H", 0x3808))
    d.add("thumb_num_bytes", struct.pack("<I", 11422))
    d.add("thumb_width", struct.pack("<I", 160))
    d.add("thumb_height", struct.pack("<I", 120))
    d.add("width", struct.pack("<I", width))
    d.add("height", struct.pack("<I", height))
    d.add("depth", struct.pack("<I", 24))
    d.add("parent_object", struct.pack("<I", parent))
    d.add("association_type", struct.pack("<H", 0))
    d.add("association_desc", struct.pack("<I", 0))
    d.add("seq_num", struct.pack("<I", 0))
    d.add("filename", ptp_string(filename))
    if with_dates:
        d.add("capture_date", ptp_string(captured))
        d.add("modification_date", ptp_string(modified))
        d.add("keywords", ptp_string(""))
    return d


def value(fmt, v):
    if fmt == "str":
        return ptp_string(v)
    return struct.pack("<" + fmt, v)


def prop_desc(code, datatype, fmt, getset, default, current, form=None, form_data=None):
    """A DevicePropDesc; current None ends the payload after the default value, form None after the
    current value."""
    d = DataSet()
    d.add("code", struct.pack("<H", code))
    d.add("datatype", struct.pack("<H", datatype))
    d.add("getset", struct.pack("<B", getset))
    d.add("default_value", value(fmt, default))
    if current is None:
        return d
    d.add("current_value", value(fmt, current))
    if form is None:
        return d
    d.add("formflag", struct.pack("<B", form))
    if form == 1:
        lo, hi, step = form_data
        d.add("dataset", value(fmt, lo) + value(fmt, hi) + value(fmt, step))
    elif form == 2:
        d.add("dataset", struct.pack("<H", len(form_data)) + b"".join(value(fmt, v) for v in form_data))
    return d


def fixtures():
    out = {}
    canon = device_info("Canon Inc.", "Canon EOS R6 Mark II", "3-1.3.0", "00012345678a", 11, 100,
                        "", CANON_OPS, CANON_EVENTS, CANON_PROPS, CANON_CAPTURE, CANON_PLAYBACK)
    out["deviceinfo_canon"] = canon
    # The same body kind with another serial number of the same length.
    out["deviceinfo_canon_serial2"] = device_info(
        "Canon Inc.", "Canon EOS R6 Mark II", "3-1.3.0", "00098765432b", 11, 100, "", CANON_OPS,
        CANON_EVENTS, CANON_PROPS, CANON_CAPTURE, CANON_PLAYBACK)
    # The same body kind with other firmware.
    out["deviceinfo_canon_firmware"] = device_info(
        "Canon Inc.", "Canon EOS R6 Mark II", "3-1.4.0", "00012345678a", 11, 100, "", CANON_OPS,
        CANON_EVENTS, CANON_PROPS, CANON_CAPTURE, CANON_PLAYBACK)
    # Texts with blanks around them; an all-zero serial number.
    out["deviceinfo_nikon"] = device_info(
        " Nikon Corporation ", "Z 6_2  ", " V1.60", "  0000000 ", 10, 110,
        "microsoft.com: 1.0; nikon.com: 1.0;", NIKON_OPS, NIKON_EVENTS, NIKON_PROPS, NIKON_CAPTURE,
        NIKON_PLAYBACK)
    out["deviceinfo_sony"] = device_info(
        "Sony Corporation", "ILCE-7RM4A", "5.00", "D0F5A0123456", 6, 100, "Sony PTP Extensions",
        SONY_OPS, SONY_EVENTS, SONY_PROPS, SONY_CAPTURE, SONY_PLAYBACK)

    # Counts that claim more than the payload holds.
    huge = DataSet()
    huge.add("standard_version", struct.pack("<H", 100))
    huge.add("extension_id", struct.pack("<I", 6))
    huge.add("mtp_version", struct.pack("<H", 100))
    huge.add("extensions", ptp_string(""))
    huge.add("functional_mode", struct.pack("<H", 0))
    huge.add("supported_operations", struct.pack("<I", 0xFFFFFFFF) + struct.pack("<HH", 0x1001, 0x1002))
    out["deviceinfo_huge_count"] = huge
    long_text = DataSet()
    long_text.add("standard_version", struct.pack("<H", 100))
    long_text.add("extension_id", struct.pack("<I", 6))
    long_text.add("mtp_version", struct.pack("<H", 100))
    long_text.add("extensions", struct.pack("<B", 200) + "abc".encode("utf-16-le"))
    out["deviceinfo_long_string"] = long_text

    out["objectinfo_canon"] = object_info(0x00020001, 0xB108, 31457280, 6000, 4000, 0x90000001,
                                          "IMG_0001.CR3", "20240131T101502", "20240131T101502.0")
    out["objectinfo_nikon"] = object_info(0x00010001, 0x3801, 9437184, 6048, 4024, 0x000A0001,
                                          "DSC_0042.JPG", "20231224T235959", "")
    out["objectinfo_sony"] = object_info(0x00010001, 0xB101, 62914560, 9504, 6336, 0x00000004,
                                         "DSC01234.ARW", "20230615T080000", "20230615T080001")
    out["objectinfo_nodates"] = object_info(0x00010001, 0x3801, 1000, 640, 480, 0, "A.JPG", "", "",
                                            with_dates=False)
    out["objectinfo_baddate"] = object_info(0x00010001, 0x3801, 1000, 640, 480, 0, "B.JPG",
                                            "20241399T250000", "20240101T000000")
    overlong_name = object_info(0x00010001, 0x3801, 1000, 640, 480, 0, "C.JPG", "", "",
                                with_dates=False)
    overlong_name.payload = overlong_name.payload[: overlong_name.fields[-1][0]] + \
        struct.pack("<B", 200) + "C.JPG".encode("utf-16-le")
    overlong_name.fields[-1] = (overlong_name.fields[-1][0], len(overlong_name.payload), "filename")
    out["objectinfo_long_filename"] = overlong_name

    # Canon-like: ExposureBiasCompensation, INT16 enumeration in thirds of a stop.
    out["propdesc_canon_enum"] = prop_desc(0x5010, 3, "h", 1, 0, -3333, 2,
                                           [-6666, -3333, 0, 3333, 6666])
    # Nikon-like: FNumber as a UINT16 range in hundredths, 280 to 2200 by 10.
    out["propdesc_nikon_range"] = prop_desc(0x5007, 4, "H", 1, 280, 560, 1, (280, 2200, 10))
    # Sony-like: a text property that ends after its default value.
    out["propdesc_sony_str"] = prop_desc(0xD203, 0xFFFF, "str", 0, "ILCE-7RM4A", None)
    # ExposureIndex as UINT32 without a form flag.
    out["propdesc_sony_noform"] = prop_desc(0x500F, 6, "I", 1, 100, 400)
    # An enumeration that claims 65535 values and holds two.
    huge_enum = prop_desc(0x500E, 4, "H", 1, 2, 2, 2, [1, 2])
    huge_enum.payload = huge_enum.payload[: huge_enum.fields[-1][0]] + struct.pack("<HHH", 0xFFFF, 1, 2)
    out["propdesc_huge_count"] = huge_enum
    return out


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    os.makedirs(out_dir, exist_ok=True)
    for name, data in sorted(fixtures().items()):
        with open(os.path.join(out_dir, name + ".bin"), "wb") as f:
            f.write(data.payload)
        with open(os.path.join(out_dir, name + ".fields"), "w") as f:
            f.write(data.fields_text())


if __name__ == "__main__":
    main()
