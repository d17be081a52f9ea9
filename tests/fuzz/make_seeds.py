#!/usr/bin/env python3
"""Writes the checked-in seed corpora of the libFuzzer targets, one folder per target:

    python3 tests/fuzz/make_seeds.py [output folder]

The output folder defaults to tests/data/fuzz beside this script; each target's seeds go to
<output folder>/<target>/. Seeds hold one record kind or format that the parser knows, a few KB at
most, built here from the wire formats (with struct, independently of the C++ code) or written by
the image tools the tests use (cjpeg, ImageMagick's convert, exiftool). Messages come from the
message encoder of tests/support/peer. Inputs found by the fuzzer (crash-<sha1>) are added to the
folders by hand and are not touched here; a known/ folder holds inputs the regression run skips.

The input of every target is described at the top of its tests/fuzz/<target>_check.cpp: most take
a selector byte, then chunks (a little-endian u16 length and that many bytes).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "data", "fuzz")
sys.path.insert(0, os.path.join(HERE, "..", "support", "peer"))

import msg_encoder as enc  # noqa: E402

# ---- helpers ----


def chunk(data):
    assert len(data) <= 0xFFFF
    return struct.pack("<H", len(data)) + data


def chunks(*parts):
    return b"".join(chunk(p) for p in parts)


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("<Q", v)


def be16(v):
    return struct.pack(">H", v)


def be32(v):
    return struct.pack(">I", v)


def be64(v):
    return struct.pack(">Q", v)


class Tools:
    """Runs the image tools in a temporary folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qm-seeds-")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def ppm(self, name, width, height):
        pixels = bytearray()
        for y in range(height):
            for x in range(width):
                pixels += bytes(((x * 16) % 256, (y * 16) % 256, ((x + y) * 8) % 256))
        with open(self.path(name), "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(pixels))
        return self.path(name)

    def run(self, *args):
        subprocess.run(args, check=True, cwd=self.dir, stdout=subprocess.DEVNULL)

    def cjpeg(self, name, *options, source="rgb.ppm"):
        self.run("cjpeg", "-quality", "85", *options, "-outfile", self.path(name), self.path(source))
        return self.read(name)

    def convert(self, name, *options, source="rgb.ppm"):
        # No dates or comments in the files, so that the seeds are the same at every run.
        self.run("convert", self.path(source), "-strip", "-define", "png:exclude-chunks=date,time", *options,
                 self.path(name))
        return self.read(name)

    def exiftool(self, name, *tags):
        self.run("exiftool", "-q", "-overwrite_original", *tags, self.path(name))
        return self.read(name)


# ---- images ----

# A 1 x 1 lossless WebP (RIFF, VP8L chunk).
WEBP = bytes.fromhex("524946461a000000574542505650384c0d0000002f0000001007101111888" "8fe0700")


def bmff_box(kind, payload):
    return be32(8 + len(payload)) + kind + payload


def make_cr3(trak_jpeg, prvw_jpeg):
    """A Canon CR3 as the CR3 tests make it: the trak JPEG first in 'mdat', a preview in PRVW."""
    canon_uuid = bytes.fromhex("85c0b687820f11e08111f4ce462b6a48")
    preview_uuid = bytes.fromhex("eaf42b5e1c984b88b9fbb7dc406e4d16")
    ftyp = bmff_box(b"ftyp", b"crx " + be32(1) + b"crx isom")

    def head(mdat_data_at):
        stsz = bmff_box(b"stsz", be32(0) + be32(len(trak_jpeg)) + be32(1))
        co64 = bmff_box(b"co64", be32(0) + be32(1) + be64(mdat_data_at))
        stbl = bmff_box(b"stbl", bmff_box(b"stsd", be32(0) + be32(0)) + stsz + co64)
        trak = bmff_box(b"trak", bmff_box(b"tkhd", bytes(84)) + bmff_box(b"mdia", bmff_box(b"minf", stbl)))
        canon = bmff_box(b"uuid", canon_uuid + bmff_box(b"CNCV", b"CanonCR3_001/00.09.00/00.00.00"))
        moov = bmff_box(b"moov", canon + trak)
        prvw = bmff_box(b"PRVW", be32(0) + b"\x00\x01\x01\x60\x00\xF0\x00\x01" + be32(len(prvw_jpeg)) + prvw_jpeg)
        preview = bmff_box(b"uuid", preview_uuid + be32(0) + be32(0) + prvw)
        return ftyp + moov + preview

    data_at = len(head(0)) + 8
    return head(data_at) + bmff_box(b"mdat", trak_jpeg)


def tiff_ifd(entries, at):
    """One little-endian IFD at `at`: (tag, type, count, value bytes) entries, values beyond 4 bytes after it."""
    entries = sorted(entries)
    table = 2 + 12 * len(entries) + 4
    out = u16(len(entries))
    extra = b""
    for tag, kind, count, value in entries:
        out += u16(tag) + u16(kind) + u32(count)
        if len(value) <= 4:
            out += value + bytes(4 - len(value))
        else:
            out += u32(at + table + len(extra))
            extra += value + (b"\0" if len(value) % 2 else b"")
    return out + u32(0) + extra


def make_dng(preview, width, height):
    """A small DNG as the raw tests make it: a JPEG preview in IFD0, a 32 x 24 CFA raw in a SubIFD."""
    raw = b"".join(u16((i * 37) % 4096) for i in range(32 * 24))

    def shorts(tag, values):
        return (tag, 3, len(values), b"".join(u16(v) for v in values))

    def longs(tag, values):
        return (tag, 4, len(values), b"".join(u32(v) for v in values))

    def ascii_(tag, text):
        return (tag, 2, len(text) + 1, text + b"\0")

    def rationals(tag, kind, values):
        return (tag, kind, len(values), b"".join(u32(n) + u32(d) for n, d in values))

    def ifd0(sub_at, preview_at):
        return tiff_ifd([longs(254, [1]), longs(256, [width]), longs(257, [height]), shorts(258, [8, 8, 8]),
                         shorts(259, [7]), shorts(262, [6]), ascii_(271, b"Orvanta"), ascii_(272, b"Test Body"),
                         longs(273, [preview_at]), shorts(274, [1]), shorts(277, [3]), longs(278, [height]),
                         longs(279, [len(preview)]), shorts(284, [1]), longs(330, [sub_at]),
                         (50706, 1, 4, bytes([1, 4, 0, 0])), ascii_(50708, b"Orvanta Test Body"),
                         rationals(50721, 10, [(10000, 10000), (0, 10000), (0, 10000), (0, 10000), (10000, 10000),
                                               (0, 10000), (0, 10000), (0, 10000), (10000, 10000)]),
                         rationals(50728, 5, [(1, 2), (1, 1), (1, 2)]), shorts(50778, [21])], 8)

    def subifd(at, raw_at):
        return tiff_ifd([longs(254, [0]), longs(256, [32]), longs(257, [24]), shorts(258, [16]), shorts(259, [1]),
                         shorts(262, [32803]), longs(273, [raw_at]), shorts(277, [1]), longs(278, [24]),
                         longs(279, [len(raw)]), shorts(284, [1]), shorts(33421, [2, 2]),
                         (33422, 1, 4, bytes([0, 1, 1, 2])), longs(50717, [4095])], at)

    sub_at = 8 + len(ifd0(0, 0))
    preview_at = sub_at + len(subifd(sub_at, 0))
    padding = len(preview) % 2
    raw_at = preview_at + len(preview) + padding
    return b"II" + u16(42) + u32(8) + ifd0(sub_at, preview_at) + subifd(sub_at, raw_at) + preview + bytes(padding) + raw


def image_seeds(t):
    t.ppm("rgb.ppm", 16, 16)
    t.ppm("wide.ppm", 24, 8)
    files = {
        "baseline.jpg": t.cjpeg("baseline.jpg"),
        "progressive.jpg": t.cjpeg("progressive.jpg", "-progressive"),
        "restart.jpg": t.cjpeg("restart.jpg", "-restart", "1"),
        "arithmetic.jpg": t.cjpeg("arithmetic.jpg", "-arithmetic"),
        "grey.jpg": t.cjpeg("grey.jpg", "-grayscale"),
        "cmyk.jpg": t.convert("cmyk.jpg", "-colorspace", "CMYK", "-quality", "80"),
        "rgb.png": t.convert("rgb.png"),
        "grey16.png": t.convert("grey16.png", "-colorspace", "Gray", "-depth", "16"),
        "ii.tif": t.convert("ii.tif", "-endian", "LSB", "-compress", "None"),
        "mm.tif": t.convert("mm.tif", "-endian", "MSB", "-compress", "None"),
        "rgb.bmp": t.convert("rgb.bmp", "-type", "TrueColor", source="wide.ppm"),
        "rgb.ppm": open(t.path("wide.ppm"), "rb").read(),
        "grey.pgm": t.convert("grey.pgm", "-colorspace", "Gray"),
        "rgb.tga": t.convert("rgb.tga"),
        "one.webp": WEBP,
    }
    return files


def exif_jpeg(t):
    shutil.copy(t.path("baseline.jpg"), t.path("exif.jpg"))
    return t.exiftool("exif.jpg", "-n", "-Orientation=6", "-DateTimeOriginal=2024:05:01 10:20:30",
                      "-SubSecTimeOriginal=12", "-FNumber=2.8", "-ExposureTime=0.004", "-ISO=400", "-FocalLength=35",
                      "-UserComment=fuzz seed", "-XMP:Rating=3", "-ExifImageWidth=16", "-ExifImageHeight=16")


# ---- PTP ----


def ptp_string(text):
    units = text.encode("utf-16-le")
    return u8(len(units) // 2 + 1) + units + b"\0\0" if text else u8(0)


def ptp_array16(values):
    return u32(len(values)) + b"".join(u16(v) for v in values)


def device_info():
    return (u16(100) + u32(6) + u16(100) + ptp_string("microsoft.com: 1.0") + u16(0) +
            ptp_array16([0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100E, 0x1014, 0x1015,
                         0x1016]) + ptp_array16([0x4002, 0x4006, 0x400D]) + ptp_array16([0x5001, 0x5007, 0x500D]) +
            ptp_array16([0x3801]) + ptp_array16([0x3801, 0x3000]) + ptp_string("Generic") + ptp_string("PTP Camera") +
            ptp_string("1.0") + ptp_string("000123"))


def object_info():
    return (u32(0x00010001) + u16(0x3801) + u16(0) + u32(123456) + u16(0x3808) + u32(1024) + u32(160) + u32(120) +
            u32(6000) + u32(4000) + u32(24) + u32(0) + u16(0) + u32(0) + u32(0) + ptp_string("DSC_0001.JPG") +
            ptp_string("20240131T100000") + ptp_string("20240131T100000.5"))


def prop_enum(code, datatype, fmt, default, current, values):
    return (u16(code) + u16(datatype) + u8(1) + struct.pack("<" + fmt, default) + struct.pack("<" + fmt, current) +
            u8(2) + u16(len(values)) + b"".join(struct.pack("<" + fmt, v) for v in values))


def prop_range(code, datatype, fmt, default, current, low, high, step):
    return (u16(code) + u16(datatype) + u8(1) + struct.pack("<" + fmt, default) + struct.pack("<" + fmt, current) +
            u8(1) + b"".join(struct.pack("<" + fmt, v) for v in (low, high, step)))


def prop_string(code, text):
    return u16(code) + u16(0xFFFF) + u8(1) + ptp_string(text) + ptp_string(text) + u8(0)


def ptp_dataset_seeds():
    return {
        "deviceinfo": u8(0) + device_info(),
        "objectinfo": u8(0) + object_info(),
        "objectinfo_canon": u8(1) + object_info(),
        "puoid": u8(0) + bytes(range(16)),
        "propdesc_enum_u16": u8(0) + prop_enum(0x5007, 4, "H", 560, 400, [280, 400, 560, 800]),
        "propdesc_enum_i16": u8(0) + prop_enum(0x5010, 3, "h", 0, -333, [-667, -333, 0, 333]),
        "propdesc_range_u8": u8(0) + prop_range(0x5001, 2, "B", 80, 60, 0, 100, 5),
        "propdesc_range_u32": u8(3) + prop_range(0xD100, 6, "I", 0, 10, 0, 0xFFFFFFFF, 0x1000000),
        "propdesc_string": u8(0) + prop_string(0x5011, "20240131T100000"),
        "propdesc_none": u8(0) + u16(0x500D) + u16(6) + u8(0) + u32(40) + u32(40) + u8(0),
    }


def usb_camera(packet=512, event_packet=64, configs=None):
    """The fake bus's camera: one configuration with the still-image interface and its three endpoints."""
    endpoints = [(0x81, 2, packet), (0x02, 2, packet), (0x83, 3, event_packet)]
    if configs is None:
        configs = [(1, 0, [(0, 0, 6, 1, 1, endpoints)])]
    out = u16(0x04B0) + u16(0x0450) + u8(0) + u8(len(configs))
    for value, flags, interfaces in configs:
        out += u8(value) + u8(flags) + u8(len(interfaces))
        for number, alternate, klass, subclass, protocol, eps in interfaces:
            out += u8(number) + u8(alternate) + u8(klass) + u8(subclass) + u8(protocol) + u8(len(eps))
            for address, attributes, size in eps:
                out += u8(address) + u8(attributes) + u16(size)
    return out + u8(0)


def usb_response(code, transaction_id, params=()):
    payload = b"".join(u32(p) for p in params)
    return struct.pack("<IHHI", 12 + len(payload), 3, code, transaction_id) + payload


def usb_event(code, param, transaction_id=0xFFFFFFFF, length=16):
    return struct.pack("<IHHII", length, 4, code, transaction_id, param)


def usb_seeds():
    steps_read = u8(0) + chunks(bytes(range(64)), b"")
    steps_read_big = u8(0) + chunks(bytes(i % 251 for i in range(1500)), b"")
    steps_raw = u8(0) + chunks(b"\x01\x02\x03", usb_response(0x2001, 2, (1, 2)))
    steps_edit = u8(1) + u8(0x0F) + u16(2) + u16(0x1001) + u32(1) + u32(4096)
    steps_event = u8(2) + chunk(usb_event(0x4002, 7)) + u8(2) + chunk(usb_event(0x4002, 1, length=8))
    steps_command = u8(3) + chunk(usb_response(0x2001, 1)) + u8(3) + chunk(usb_response(0x2019, 9, range(9)))
    composite = [(1, 0, [(0, 0, 8, 6, 0x50, [(0x81, 2, 512), (0x01, 2, 512)]),
                         (1, 0, 6, 1, 1, [(0x82, 2, 512), (0x03, 2, 512), (0x84, 3, 64)])])]
    return {
        "camera_read": usb_camera() + steps_read + steps_read_big,
        "camera_raw_response": usb_camera() + steps_raw,
        "camera_edited_container": usb_camera() + steps_edit,
        "camera_events": usb_camera(512, 8) + steps_event,
        "camera_commands": usb_camera(64, 8) + steps_command,
        "composite_device": usb_camera(configs=composite) + steps_read,
        "two_configurations": usb_camera(configs=[(1, 1, []), (2, 0, [(0, 0, 6, 1, 1, [(0x81, 2, 512),
                                                                                       (0x02, 2, 512),
                                                                                       (0x83, 3, 64)])])]),
    }


# ---- vendor bodies ----


def canon_record(kind, payload):
    return u32(8 + len(payload)) + u32(kind) + payload


def canon_terminator():
    return u32(8) + u32(0)


def canon_value(code, value):
    return canon_record(0xC189, u32(code) + value)


def canon_image_format(images):
    return u32(len(images)) + b"".join(u32(16) + u32(k) + u32(s) + u32(q) for k, s, q in images)


def canon_seeds(jpeg):
    focus = u32(0) + b"".join(u16(w) for w in (1, 2, 2, 4, 5, 6, 7, 8)) + b"\xEE" * 16 + u16(1)
    custom = u32(1) + u32(1) + u32(12 + 8 + 8 + 8 + 4) + u32(2) + u32(0x101) + u32(2) + u32(0) + u32(1) + \
        u32(0x60F) + u32(1) + u32(1)
    reply = b"".join([
        canon_record(0xC1A7, u32(0x77) + u32(0x00010001) + u16(0x3801) + u16(0) + u32(0) * 2 + u32(300) + u32(0) * 3 +
                     b"IMG_0007.JPG\0"),
        canon_record(0xC186, u32(0xFFFF0001) + u16(0x3801) + u16(0) + u32(0) + u32(10)),
        canon_value(0xD11B, u32(5)),
        canon_record(0xC18A, u32(0xD120) + u32(1) + u32(2) + canon_image_format([(6, 0, 0), (1, 0, 3)]) +
                     canon_image_format([(1, 1, 2)])),
        canon_value(0xD120, canon_image_format([(6, 0, 0), (1, 0, 3)])),
        canon_record(0xC18A, u32(0xD101) + u32(3) + u32(2) + u32(0x28) + u32(0x30)),
        canon_value(0xD1A0, custom),
        canon_value(0xD1D3, focus),
        canon_value(0xD1AF, b"42\0"),
        canon_record(0xC1F0, u32(1) + u32(2) + u32(3)),
        canon_record(0xC18B, u32(0)),
        canon_terminator(),
    ])
    objects = b"".join([
        canon_record(0xC181, u32(0x90) + u32(0x00010001) + u16(0x3801) + u16(0) + u32(0) * 2 + u32(5000) + u32(0) * 2 +
                     b"IMG_0001.JPG\0"),
        canon_record(0xC1B6, u32(0x91) + u32(0x00010001) + u16(0xB108) + u16(0) + u32(0) * 2 + u32(9000) +
                     u32(0) * 2 + b"IMG_0001.CR3\0"),
        canon_record(0xC1A9, u32(0xFFFF0002) + u16(0x3801) + u16(0) + u32(0) + u32(20)),
        canon_record(0xC1B8, u32(0xFFFF0003) + u16(0xB108) + u16(0) + u32(0) + u32(20)),
        canon_record(0xC18B, u32(1)),
        canon_terminator(),
    ])
    blocks = (u32(8 + len(jpeg)) + u32(1) + jpeg + u32(12) + u32(4) + u32(5) + u32(16) + u32(5) + u32(100) + u32(80) +
              u32(16) + u32(8) + u32(0) + u32(1) + u32(24) + u32(13) + u32(100) + u32(100) + u32(50) + u32(50) +
              u32(16) + u32(14) + u32(6000) + u32(4000))
    return {
        "events_reply": u8(0) + chunks(reply),
        "events_objects": u8(0) + chunks(objects, canon_record(0xC18B, u32(0)) + canon_terminator()),
        "liveview_blocks": u8(1) + chunks(blocks, u32(8 + len(jpeg)) + u32(1) + jpeg),
        "propdesc_standard": u8(2) + chunks(prop_enum(0x5007, 4, "H", 560, 400, [280, 400, 560])),
    }


def sony_record(code, datatype, fmt, current, values=None, form=2, getset=1, protocol=300, rng=None):
    out = u16(code) + u16(datatype) + u8(getset) + u8(1) + struct.pack("<" + fmt, current) * 2 + u8(form)
    if form == 1:
        out += b"".join(struct.pack("<" + fmt, v) for v in rng)
    elif form == 2:
        for _ in range(2 if protocol == 300 else 1):
            out += u16(len(values)) + b"".join(struct.pack("<" + fmt, v) for v in values)
    return out


def sony_seeds(jpeg):
    def values(protocol):
        records = [
            sony_record(0xD203, 2, "B", 1, [1, 2, 3], protocol=protocol),
            sony_record(0x5004, 2, "B", 4, [16, 4, 20], protocol=protocol),
            sony_record(0xD20D, 6, "I", 0x0001000F, [0x0001000F, 0x000F000A], protocol=protocol),
            sony_record(0xD20F, 4, "H", 5500, form=1, rng=(2500, 9900, 100), protocol=protocol),
            sony_record(0xD218, 2, "B", 33, form=0, protocol=protocol),
            sony_record(0xD2FF, 4, "H", 9, [9], protocol=protocol),
        ]
        return u32(len(records)) + u32(0) + b"".join(records)

    return {
        "values_300": u8(0) + chunks(values(300), values(300)),
        "values_200": u8(3) + chunks(values(200)),
        "description": u8(1) + chunks(sony_record(0x5004, 2, "B", 4, [16, 4, 20])),
        "liveview": u8(2) + chunks(bytes(300) + jpeg, bytes(40) + jpeg, bytes(10) + jpeg),
    }


def umc_record(code, datatype, fmt, current, values=None, form=2):
    out = u16(code) + u16(datatype) + u8(1) + u8(1) + struct.pack("<" + fmt, current) * 2 + u8(form)
    if form == 2:
        out += u16(len(values)) + b"".join(struct.pack("<" + fmt, v) for v in values)
    return out


def umc_seeds(jpeg):
    records = [
        umc_record(0xD6B7, 2, "B", 1, [1, 2, 3]),
        umc_record(0xD6B9, 2, "B", 3, [2, 3, 0x10]),
        umc_record(0xD6EA, 6, "I", 0xFFFFFFFE, [0x0001000F, 0xFFFFFFFE]),
        umc_record(0xD6E7, 2, "B", 60, form=0),
        u16(0xD6BF) + u16(0x4002) + u8(0) + u8(1) + u32(1) + b"\x32" + u32(1) + b"\x32" + u8(0),
    ]
    payload = u64(len(records)) + b"".join(records)
    frame = u32(16) + u32(len(jpeg)) + bytes(8) + jpeg
    return {
        "properties": u8(0) + chunks(payload, payload),
        "liveview": u8(1) + chunks(frame, u32(16) + u32(len(jpeg) + 1) + bytes(8) + jpeg, u32(0xFFFFFF00) + u32(0x200)),
    }


def sigma_group(group, fields):
    widths = {(1, 9): 2, (1, 11): 2, (3, 6): 2, (3, 7): 2}
    mask = 0
    out = b""
    for field, value in sorted(fields.items()):
        mask |= 1 << field
        out += u16(value) if widths.get((group, field)) == 2 else u8(value)
    return b"\0" + u16(mask) + out


def sigma_items(items):
    head = u32(0) + u32(len(items))
    tail_start = 8 + 12 * len(items)
    tail = b""
    for item_id, kind, width, elements in items:
        head += u16(item_id) + u16(kind) + u32(len(elements))
        data = b"".join((v & ((1 << (8 * width)) - 1)).to_bytes(width, "little") for v in elements)
        if len(data) <= 4:
            head += data + bytes(4 - len(data))
        else:
            head += u32(tail_start + len(tail))
            tail += data
    return head + tail


def sigma_files(files):
    out = u32(0) + u32(len(files))
    records = b""
    names = b""
    table_end = 8 + 4 * len(files)
    record_at = table_end
    name_at = table_end + 28 * len(files)
    for address, size, name, kind in files:
        out += u32(record_at)
        records += u32(address) + u32(size) + u32(0) + u32(name_at + len(names)) + kind + u16(6000) + u16(4000) + u32(0)
        names += name + b"\0"
        record_at += 28
    return out + records + names


def sigma_seeds(jpeg):
    readers = (u8(0) + u8(0) +
               chunks(sigma_group(1, {0: 0x60, 1: 0x20, 3: 0, 4: 0x30, 9: 0x1234, 11: 0x0102, 12: 1}),
                      sigma_items([(600, 1, 1, [1, 3, 4]), (210, 2, 2, [256, 1792, 85]), (658, 2, 2, [100, 900]),
                                   (212, 2, 4, [-768, 3072, 85])]),
                      sigma_files([(0x01000000, 5000, b"SDIM0001.JPG", b"JPG\0"),
                                   (0x01002000, 90000, b"SDIM0001.DNG", b"DNG\0")])))
    group3 = u8(0) + u8(2) + chunks(sigma_group(3, {6: 0x0A0B, 7: 0x0C0D, 15: 0}), b"", b"")
    capt = u8(1) + chunks(b"\x00\x01\x01\x02\x05\x00\x00", b"\x00\x02\x01\x03\x01\x80\x01", b"\x00\x01")
    frame = u32(len(jpeg) + 6) + bytes(4) + u16(2) + jpeg
    view = u8(2) + chunks(frame, u32(len(jpeg) + 7) + bytes(4) + u16(2) + jpeg, u32(5) + bytes(4) + u16(2))
    return {"readers": readers, "group3": group3, "capt_status": capt, "liveview": view}


def fujifilm_seeds():
    focus = ptp_string("3,4,2")
    handles = u32(1) + u32(0xFFFF0001)
    return {
        "propdesc_fnumber": u8(0) + chunks(prop_enum(0x5007, 4, "H", 280, 400, [280, 400, 560, 800])),
        "propdesc_vendor": u8(0) + chunks(prop_enum(0xD209, 4, "H", 0, 1, [0, 1, 2, 3]),
                                          prop_range(0xD001, 4, "H", 0, 1, 0, 10, 1)),
        "apertures": u8(1) + chunks(b"280,400,560,800,1100"),
        "focus_area": u8(2) + chunks(focus, ptp_string("-1,99999999999,0"), ptp_string("x")),
        "object_poll": u8(3) + chunks(object_info(), handles, u32(0)),
    }


def nikon_frame(header_pos, offset, words, jpeg):
    out = b"\xEE" * header_pos + b"".join(be16(words[i] if i < len(words) else 0) for i in range(21))
    out = out[:offset] + b"\xEE" * max(0, offset - len(out))
    return out + jpeg


def nikon_seeds(jpeg):
    words = [0xAAAA, 0xBBBB, 640, 424, 320, 212, 300, 200, 60, 40, 100, 80, 1, 2, 3, 4, 5, 6, 7, 8, 9]
    events = u16(3) + u16(0x4002) + u32(0x11) + u16(0x4006) + u32(0x5007) + u16(0xC101) + u32(0xFFFF0001)
    return {
        "events": u8(0) + chunks(events, u16(1) + u16(0x400D) + u32(0), u16(0xFFFF)),
        "liveview": u8(1) + chunks(nikon_frame(0, 384, words, jpeg), nikon_frame(8, 128, words, jpeg),
                                   nikon_frame(8, 384, words, b"")),
    }


# ---- the grid ----

PEER = "127.0.0.2"
PEER_ENDPOINT = "tcp://127.0.0.2:54442"


def peer_message(msg_id, fields, msg_type, flags=0, seq_num=0):
    """A message from the grid peer of the targets: its address, endpoint and version, then `fields`."""
    children = [(2002, enc.STR, PEER), (2015, enc.STR, PEER_ENDPOINT), (2003, enc.STR, "v6.7")] + fields
    return enc.message(msg_id, children, msg_type=msg_type, flags=flags, seq_num=seq_num, src_session=500,
                       dst_session=1)


def discovery_seeds():
    announce = [(2000, enc.S64, 1700000000000000), (2030, enc.STR, "P2P")]
    datagram = peer_message(2000, announce, enc.EVENT, flags=enc.UNTRACKED)
    elsewhere = enc.message(2000, [(2000, enc.S64, 1), (2002, enc.STR, "10.0.0.9"),
                                   (2015, enc.STR, "tcp://10.0.0.9:1"), (2003, enc.STR, "v6.7"),
                                   (2030, enc.STR, "Master")], msg_type=enc.EVENT, flags=enc.UNTRACKED)
    return {
        "announce": chunks(datagram),
        "announce_twice": chunks(datagram, datagram),
        "other_sender": chunks(elsewhere, datagram[: len(datagram) // 2]),
    }


def grid_msg_seeds():
    """The peer's messages as the target's node meets them. The node's requests to the peer leave in
    a fixed order for every input: an untracked ping (sequence number 0), the transfer of the peer's
    photo (1, user id 0), a second ping (2) and the request for the peer's log (3, user id 0); a reply
    repeats its request's sequence number and user id. The node's next request is numbered 4: the
    next chunk request after the first chunk's reply, or the Synchronise request a ping reply with a
    new sync version makes."""
    chunk_bytes = bytes(range(256)) * 16
    transfer = [(1078, enc.STR, "Single"), (1079, enc.STR, "p1")]
    all_cameras = [(1016, enc.STR, "All")]
    ping_reply = peer_message(2001, [(2000, enc.S64, 1700000000000000), (2017, enc.U32, 3)], enc.REPLY,
                              flags=enc.UNTRACKED, seq_num=0)
    synced = [(2017, enc.U32, 2),
              (1000, enc.ARRAY, [(1000, enc.OBJECT, [(1017, enc.STR, "c1"), (1020, enc.STR, "cam 1")])]),
              (1003, enc.ARRAY, [(1003, enc.OBJECT, [(1079, enc.STR, "p2"), (1085, enc.STR, "shoot/IMG_2.jpg")])])]
    return {
        "ping_reply": chunks(ping_reply),
        "ping_request": chunks(peer_message(2001, [(2000, enc.S64, 1700000000000000)], enc.REQUEST,
                                            flags=enc.UNTRACKED, seq_num=2)),
        "node_updated": chunks(peer_message(2028, [(2007, enc.STR, "node 2"), (2008, enc.STR, "v6.7"),
                                                   (2017, enc.U32, 1), (2026, enc.U64, 1 << 30)], enc.EVENT,
                                            flags=enc.UNTRACKED)),
        "synchronise_reply": chunks(ping_reply, peer_message(2032, synced, enc.REPLY, seq_num=4)),
        "transfer_replies": chunks(
            peer_message(2033, transfer + [(2014, enc.U32, 0), (2012, enc.RAW, chunk_bytes)], enc.REPLY, seq_num=1),
            peer_message(2033, transfer + [(2014, enc.U32, 4096), (2012, enc.RAW, chunk_bytes[:1904])], enc.REPLY,
                         seq_num=4)),
        "transfer_nack": chunks(peer_message(2033, transfer, enc.REPLY, flags=enc.NACK, seq_num=1)),
        "transfer_request": chunks(peer_message(2033, transfer + [(2014, enc.U32, 0)], enc.REQUEST, seq_num=5)),
        "shoot_request": chunks(peer_message(2011, all_cameras, enc.REQUEST, seq_num=6)),
        "custom_text": chunks(peer_message(2042, [(2020, enc.STR, "hello")], enc.EVENT, flags=enc.UNTRACKED)),
        # The peer's log, named after the peer, and one naming another node.
        "transfer_log_reply": chunks(peer_message(2047, [(2028, enc.STR, "Single"), (2006, enc.STR, PEER),
                                                         (2012, enc.RAW, b"12:00:01 [Info] shot 1\n" * 8)],
                                                  enc.REPLY, seq_num=3)),
        "transfer_log_other": chunks(
            peer_message(2047, [(2028, enc.STR, "Single"), (2006, enc.STR, "127.0.0.1"), (2012, enc.RAW, b"x")],
                         enc.REPLY, flags=enc.UNTRACKED),
            peer_message(2047, [(2028, enc.STR, "All")], enc.REQUEST, seq_num=5)),
    }


# ---- texts ----


def text_seeds():
    api = {
        "setconfig": b'{"msg_type": "Request", "msg_id": "SetConfig", "msg_seq_num": 1, "msg_user_id": 0, '
                     b'"ConfigKey": "qmcamera.num_test_devices", "ConfigValue": "2"}',
        "nested": b'{"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": 7, "CameraSelection": '
                  b'{"SelectionType": 1, "SelectionIds": [1, 2, 3]}, "Flag": true, "Value": 1.5e3}',
        "array_root": b'[1, "two", 3.0, [4], {"Name": "x"}]',
        "numbers": b'{"msg_id": 2011, "msg_result": false, "A": -9223372036854775808, "B": 18446744073709551615, '
                   b'"C": 1e39, "D": "\\u00e9\\ud83d\\ude00"}',
    }
    notice = {
        "valid": u8(0) + b'{"id": "n1", "title": "Update", "message": "A new version", "link": "https://example.com",'
                         b' "link_text": "More", "menu_text": "News", "start": "2024-01-01", "end": "2024-12-31"}',
        "translated": u8(1) + b'{"id": "n2", "title": "T", "message": "M", "translations": {"de": {"title": "Titel",'
                              b' "message": "Nachricht"}, "fr": {"title": "Titre"}}, "start": "2024-6-15"}',
        "dates": u8(2) + b'{"id": "n3", "title": "T", "message": "M", "start": "2147483647-12-31", '
                         b'"end": "1970-1-1"}',
        "not_object": u8(3) + b'["id", "title"]',
    }
    vcard = {
        "contact": b"BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nTEL;TYPE=WORK:+49 30 1234\r\n"
                   b"EMAIL:jane@example.com\r\nNOTE:a folded\r\n  line\r\nEND:VCARD\r\n",
        "minimal": b"BEGIN:VCARD\nFN:X\nEND:VCARD",
        "empty_value": b"BEGIN:VCARD\r\nFN:\r\nORG:Studio\r\nEND:VCARD\r\nafter",
    }
    names = {
        "tokens": u8(0) + chunks(b"[N]/[U]_[Z]_[C]_[S4]_[D-]_[T.]_[O].[E]", b"Shoot 1", b"u1", b"ABC123", b"cam 01",
                                 b"DSC_0001.NEF", b".nef") + b"peer/photo_1",
        "vcard_barcode": u8(1) + chunks(b"[ZFN] [Z;] [T%Y-%m] [A][B][G][I][M][X][S08]", b"s", b"t",
                                        b"BEGIN:VCARD\nFN:Jane Doe\nEND:VCARD", b"c", b"IMG_1.JPG", b".jpg") + b"x",
        "hostile": u8(0) + chunks(b"../[N]/./[O]/[e]", b"../../etc", b"a\\b", b"..", b"\x01cam", b"/abs/../name",
                                  b"./..") + b"/../..//a/./b\x7f",
    }
    return {"api_json": api, "notice": notice, "vcard": vcard, "names": names}


# ---- the user's data folder and the API's settings ----


def data_folder_seeds():
    options = {
        "defaults_out_of_range": b'{"nodeTimeout": 1000, "networkMaxTransfers": 0, "networkTransferSize": -5, '
                                 b'"sessionNum": -1, "sequenceNum": 2147483647, "batchNum": 3, '
                                 b'"filenameExpression": "", "transportBackend": "USB"}',
        "loglevels": b'\xef\xbb\xbf{"loglevels": {"Trace": {"Camera": true, "Network": false}, '
                     b'"Verbose": {"App": true}}, "nodeTimeout": 30}',
        "cut_short": b'{"nodeTimeout": 20, "filenameExpression": "[N]_[S]", "networkAddr',
        "not_object": b'[1, 2, {"nodeTimeout": 5}]',
    }
    scriptparams = {
        "records": b'{"scriptparameters": [{"key": "b.py|count", "value": "3", "is_enabled": true}, '
                   b'{"key": "a.py|name", "value": "Studio A", "is_enabled": false}, '
                   b'{"key": "b.py|count", "value": "4"}]}',
        "odd_elements": b'{"scriptparameters": [1, "x", {"value": "no key"}, {"key": ""}, '
                        b'{"key": 7, "value": 8}, {"key": "c.py|x\\u0000y", "is_enabled": "yes"}]}',
        "not_list": b'{"scriptparameters": {"key": "a.py|x"}}',
    }
    presets = (b'{"camerapresets": [{"name": "Studio", "aperture": "f/8", "iso": "100"}, {"aperture": "f/2"}, '
               b'{"name": "", "iso": "200"}, {"name": "Portrait", "shutter_speed": "1/125", "white_balance": 3}]}')
    cameras = (b'{"cameras": [{"serial_number": "000123 ", "make": "Canon", "model": "EOS R5", "group": " Row A ", '
               b'"orientation": "Rotate90", "trigger_index": 7, "timestamp": 1700000000123456}, '
               b'{"serial_number": "0042", "name": " Left ", "make": " Nikon Corporation", "model": "D850 "}, '
               b'{"serial_number": "", "make": "Sony", "model": "A1"}], '
               b'"nodes": [{"address": "10.0.0.2", "endpoint": "tcp://10.0.0.2:5555", "is_manual": true}, '
               b'{"address": "", "endpoint": "tcp://10.0.0.3:5555"}]}')
    migration = {
        "both": chunks(presets, cameras),
        "cameras_only": chunks(b"", cameras),
        "presets_twice_named": chunks(b'{"camerapresets": [{"name": "A", "iso": "1"}, {"name": "A", "iso": "2"}]}', b""),
        "not_json": chunks(b'{"camerapresets": [', b'{"cameras": 5, "nodes": [[]]}'),
    }
    set_config = {
        "cameras_and_tag": u8(0) + chunk(b"3") + u8(1) + chunk(b"studio"),
        "too_many_cameras": u8(0) + chunk(b"1001") + u8(0) + chunk(b"-1"),
        "cache_and_texture": u8(2) + chunk(b"true") + u8(3) + chunk(b"99999999999999999999"),
        "quotes": u8(1) + chunk(b'a"b\\c\n') + u8(6) + chunk(b"ICC") + u8(7) + chunk(b"x"),
    }
    return {"options": options, "scriptparams": scriptparams, "migration": migration, "set_config": set_config}


# ---- barcodes ----


def barcode_seeds(t):
    """Photos with a barcode, as pixels: a format byte (3 grey, 0 RGB), u16 width, u16 height, rows."""
    t.run("zint", "-b", "58", "-d", "STUDIO-0042", "--scale=2", "-o", t.path("qr.png"))
    t.run("zint", "-b", "20", "-d", "CAM-17", "--height=20", "-o", t.path("code128.png"))
    seeds = {}
    for name, source, size, fmt, kind in [("qr_grey", "qr.png", (110, 110), "gray", 3),
                                          ("qr_rgb", "qr.png", (64, 64), "rgb", 0),
                                          ("code128_grey", "code128.png", (160, 60), "gray", 3)]:
        t.run("convert", t.path(source), "-resize", "%dx%d!" % size, "-depth", "8", "%s:%s" % (fmt, t.path(name)))
        seeds[name] = u8(kind) + u16(size[0] - 1) + u16(size[1] - 1) + t.read(name)
    inverted = bytes(255 - b for b in seeds["qr_grey"][5:])
    seeds["qr_inverted"] = seeds["qr_grey"][:5] + inverted
    return seeds


# ---- the vendors' device information ----


def ptp_array32(values):
    return u32(len(values)) + b"".join(u32(v) for v in values)


def device_info_seeds():
    canon_body = ptp_array32([0xC181, 0xC186, 0xC189, 0xC18A, 0xC18B]) + ptp_array32([0xD101, 0xD102, 0xD103, 0xD1B0])
    return {
        "canon": u8(0) + u32(len(canon_body) + 4) + canon_body,
        "canon_short": u8(0) + u32(400) + ptp_array32([0xC181]) + u32(1000),
        "sony": u8(1) + u16(300) + ptp_array16([0x5004, 0xD203, 0xD20D, 0xD218]) + ptp_array16([0xD2C1, 0xD2C2]),
        "sony_long": u8(1) + u16(200) + u32(0x7FFFFFFF) + u16(0x5004),
        "umc": u8(2) + u16(200) + ptp_array16([0xD6CB, 0xD6EC, 0x96F6, 0x96F8]) + ptp_array16([0xD6E2, 0xD6B7]),
        "nikon": u8(3) + ptp_array16([0xD0E0, 0xD1A2, 0xD1A3, 0x5007, 0xD0E0]),
    }


# ---- main ----


def write_folder(out, name, files):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    for file_name, data in files.items():
        assert len(data) <= 16384, "%s/%s is %d bytes" % (name, file_name, len(data))
        with open(os.path.join(folder, file_name), "wb") as f:
            f.write(data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    t = Tools()
    try:
        images = image_seeds(t)
        jpeg = images["baseline.jpg"]
        exif = exif_jpeg(t)
        cr3 = make_cr3(jpeg, images["grey.jpg"])
        dng = make_dng(jpeg, 16, 16)
        shutil.copy(t.path("ii.tif"), t.path("exif.tif"))
        exif_tiff = t.exiftool("exif.tif", "-n", "-Orientation=8", "-Artist=Orvanta")
        shutil.copy(t.path("rgb.png"), t.path("exif.png"))
        exif_png = t.exiftool("exif.png", "-n", "-XMP:Rating=5", "-XMP-tiff:Orientation=3")
        folders = {
            "jpeg": {k: v for k, v in images.items() if k.endswith(".jpg")},
            "cr3": {"two_jpegs.cr3": cr3, "preview_only.cr3": make_cr3(b"", images["grey.jpg"])},
            "exif": {"exif.jpg": exif, "exif.tif": exif_tiff, "xmp.png": exif_png, "preview.dng": dng},
            "image": dict(images, **{"exif.jpg": exif, "two_jpegs.cr3": cr3, "preview.dng": dng}),
            "ptp_datasets": ptp_dataset_seeds(),
            "usb_ptp": usb_seeds(),
            "canon": canon_seeds(jpeg),
            "sony": sony_seeds(jpeg),
            "umc": umc_seeds(jpeg),
            "sigma": sigma_seeds(jpeg),
            "fujifilm": fujifilm_seeds(),
            "nikon": nikon_seeds(jpeg),
            "discovery": discovery_seeds(),
            "grid_msg": grid_msg_seeds(),
        }
        folders.update(text_seeds())
        folders.update(data_folder_seeds())
        folders["barcode"] = barcode_seeds(t)
        folders["device_info"] = device_info_seeds()
        for name, files in folders.items():
            write_folder(out, name, files)
    finally:
        t.close()


if __name__ == "__main__":
    main()
