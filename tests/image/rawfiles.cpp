/*
 * Builds small DNG and CR3 files as byte strings in memory, and flattens decoded pixels to bytes
 * that tests can compare. Both formats hold absolute file offsets, so each maker builds its tables
 * once with placeholder offsets, measures them, and builds them again with the real ones. That
 * works only while no table's length depends on the offset values written into it. The DNG side
 * writes little-endian numbers through le16 and le32, the CR3 side big-endian ones through be32
 * and be64.
 */
#include "rawfiles.h"

#include "qm/image/pixels.h"

#include <algorithm>
#include <vector>

namespace qm::test {

namespace {

// ---- TIFF writing (little-endian) ----

enum TiffType : u16 { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10 };

std::string le16(u16 v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}
std::string le32(u32 v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

// One TIFF directory entry before layout. The count is in values of the type, not in bytes, so
// three SHORTs have count 3 and a 6-byte value.
struct Entry {
    u16 tag;
    u16 type;
    u32 count;
    std::string value; // the value's bytes
};

Entry shorts(u16 tag, std::vector<u16> values) {
    std::string bytes;
    for (u16 v : values)
        bytes += le16(v);
    return {tag, SHORT, u32(values.size()), bytes};
}
Entry longs(u16 tag, std::vector<u32> values) {
    std::string bytes;
    for (u32 v : values)
        bytes += le32(v);
    return {tag, LONG, u32(values.size()), bytes};
}
// The cast to u32 keeps the two's complement bits, so one function serves both RATIONAL and
// SRATIONAL. A pair takes 8 bytes, so these values always land outside the entry table.
Entry rationals(u16 tag, u16 type, std::vector<std::pair<s64, s64>> values) {
    std::string bytes;
    for (auto [n, d] : values)
        bytes += le32(u32(n)) + le32(u32(d));
    return {tag, type, u32(values.size()), bytes};
}
// TIFF counts the closing NUL of a string: "Orvanta" has count 8.
Entry ascii(u16 tag, const std::string& text) {
    return {tag, ASCII, u32(text.size() + 1), text + std::string(1, '\0')};
}
Entry bytes_entry(u16 tag, std::vector<u8> values) {
    return {tag, BYTE, u32(values.size()), std::string(values.begin(), values.end())};
}

// One IFD written at `at`: the entry table, no next IFD, then the values that do not fit in 4 bytes.
std::string tiff_ifd(std::vector<Entry> entries, u32 at) {
    // TIFF requires ascending tags; sorting here lets callers list entries in any order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // 2 bytes of entry count, 12 per entry and 4 for the next-IFD offset: 20 entries take 246
    // bytes.
    const u32 table = 2 + 12 * u32(entries.size()) + 4;
    std::string out = le16(u16(entries.size()));
    std::string extra;
    for (const Entry& e : entries) {
        out += le16(e.tag) + le16(e.type) + le32(e.count);
        if (e.value.size() <= 4) {
            // Small values sit in the offset field itself, left-justified: SHORT 1 becomes 01 00
            // 00 00.
            out += e.value + std::string(4 - e.value.size(), '\0');
        } else {
            // Offsets count from the start of the file, hence `at`. For IFD0 at 8 with its
            // 246-byte table, the first outside value lies at 254.
            out += le32(at + table + u32(extra.size()));
            extra += e.value;
            // Pads after an odd-length value so that the next one starts on an even offset, as
            // TIFF asks; this relies on `at` being even. The entry's count leaves the pad byte
            // out.
            if (extra.size() % 2) extra += '\0';
        }
    }
    out += le32(0);
    return out + extra;
}

} // namespace

std::string make_dng(const DngOptions& options) {
    // A repeating ramp that stays within the WhiteLevel of 4095: sample 110 is 4070 and sample 111
    // wraps from 4107 to 11.
    const std::string raw = [] {
        std::string samples;
        for (u32 i = 0; i < DNG_RAW_WIDTH * DNG_RAW_HEIGHT; i++)
            samples += le16(u16((i * 37) % 4096));
        return samples;
    }();
    const std::string& preview = options.preview;
    // IFD0 directly follows the 8-byte TIFF header, so its own position is the fixed 8 passed at
    // the end.
    auto ifd0 = [&](u32 sub_at, u32 preview_at) {
        return tiff_ifd(
            {
                longs(254, {1}), // NewSubfileType: reduced resolution
                longs(256, {options.preview_width}),
                longs(257, {options.preview_height}),
                shorts(258, {8, 8, 8}),
                shorts(259, {u16(options.bitmap ? 1 : 7)}), // Compression
                shorts(262, {u16(options.bitmap ? 2 : 6)}), // Photometric: RGB or YCbCr
                ascii(271, "Orvanta"),
                ascii(272, "Test Body"),
                longs(273, {preview_at}),
                shorts(274, {options.orientation}),
                shorts(277, {3}),
                longs(278, {options.preview_height}),
                longs(279, {u32(preview.size())}),
                shorts(284, {1}),
                longs(330, {sub_at}),             // SubIFDs
                bytes_entry(50706, {1, 4, 0, 0}), // DNGVersion
                ascii(50708, "Orvanta Test Body"),
                rationals(50721, SRATIONAL, // ColorMatrix1
                          {{10000, 10000},
                           {0, 10000},
                           {0, 10000},
                           {0, 10000},
                           {10000, 10000},
                           {0, 10000},
                           {0, 10000},
                           {0, 10000},
                           {10000, 10000}}),
                rationals(50728, RATIONAL, {{1, 2}, {1, 1}, {1, 2}}), // AsShotNeutral
                shorts(50778, {21}),                                  // CalibrationIlluminant1
            },
            8);
    };
    auto subifd = [&](u32 at, u32 raw_at) {
        return tiff_ifd(
            {
                longs(254, {0}), longs(256, {DNG_RAW_WIDTH}), longs(257, {DNG_RAW_HEIGHT}), shorts(258, {16}),
                shorts(259, {1}), shorts(262, {32803}), // CFA
                longs(273, {raw_at}), shorts(277, {1}), longs(278, {DNG_RAW_HEIGHT}),
                longs(279, {u32(raw.size())}), shorts(284, {1}), shorts(33421, {2, 2}), // CFARepeatPatternDim
                bytes_entry(33422, {0, 1, 1, 2}),                                       // CFAPattern: RGGB
                longs(50717, {4095}),                                                   // WhiteLevel
            },
            at);
    };
    // The tables' sizes do not depend on the offsets they hold: measure once, then write.
    const u32 sub_at = 8 + u32(ifd0(0, 0).size());
    // IFD0 takes 246 + 138 = 384 bytes and the SubIFD 174, so the SubIFD starts at 392 and the
    // preview at 566.
    const u32 preview_at = sub_at + u32(subifd(sub_at, 0).size());
    // Keeps the raw strip on an even offset: a 101-byte preview puts it at 566 + 101 + 1 = 668.
    // StripByteCounts still gives the preview's unpadded size.
    const u32 padding = preview.size() % 2;
    const u32 raw_at = preview_at + u32(preview.size()) + padding;
    // The parts must be joined in the order in which the offsets above were added up.
    return "II" + le16(42) + le32(8) + ifd0(sub_at, preview_at) + subifd(sub_at, raw_at) + preview +
           std::string(padding, '\0') + raw;
}

// ---- ISO base media boxes ----

std::string be32(u32 value) {
    return std::string{char(value >> 24), char((value >> 16) & 0xFF), char((value >> 8) & 0xFF),
                       char(value & 0xFF)};
}

std::string be64(u64 value) {
    return be32(u32(value >> 32)) + be32(u32(value));
}

// The size field includes its own 8-byte header, so an empty payload gives 8. Exactly four
// characters of the type are written, without a terminator.
std::string bmff_box(const char type[4], const std::string& payload) {
    return be32(u32(8 + payload.size())) + std::string(type, 4) + payload;
}

std::string make_cr3(const Cr3Options& options) {
    static const char canon_uuid[] = "\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48";
    static const char preview_uuid[] = "\xea\xf4\x2b\x5e\x1c\x98\x4b\x88\xb9\xfb\xb7\xdc\x40\x6e\x4d\x16";
    const std::string ftyp = bmff_box("ftyp", "crx " + be32(1) + "crx isom");
    // Any negative option means the real size; zero is written as given.
    const u32 sample_size =
        options.sample_size < 0 ? u32(options.trak_jpeg.size()) : u32(options.sample_size);
    // Everything before 'mdat'. The argument reaches only the chunk offset entries, whose width is
    // fixed by the options, so the length is the same for any argument.
    auto head = [&](u64 mdat_data_at) {
        const u64 offset = options.co64_offset.value_or(mdat_data_at);
        std::string entries;
        // Each entry repeats the same offset. With a width of 4 the entries shrink but the box
        // type stays 'co64'.
        for (u32 i = 0; i < options.co64_entries; i++)
            entries += options.co64_width == 4 ? be32(u32(offset)) : be64(offset);
        const std::string stsz = bmff_box("stsz", be32(0) + be32(sample_size) + be32(1));
        const std::string co64 = bmff_box("co64", be32(0) + be32(options.co64_entries) + entries);
        const std::string trak = bmff_box(
            "trak",
            bmff_box("tkhd", std::string(84, '\0')) +
                bmff_box("mdia", bmff_box("minf", bmff_box("stbl", bmff_box("stsd", be32(0) + be32(0)) +
                                                                       stsz + co64))));
        const std::string canon =
            bmff_box("uuid", std::string(canon_uuid, 16) +
                                 bmff_box("CNCV", "CanonCR3_001/00.09.00/00.00.00") + options.canon_boxes);
        const std::string moov = bmff_box("moov", canon + trak);
        const std::string& small = options.prvw_jpeg;
        // The explicit length 8 is needed because the literal begins with a NUL, which would
        // otherwise end the string at once.
        const std::string prvw = bmff_box("PRVW", be32(0) + std::string("\0\x01\x01\x60\x00\xF0\x00\x01", 8) +
                                                      be32(u32(small.size())) + small);
        const std::string preview =
            bmff_box("uuid", std::string(preview_uuid, 16) + be32(0) + be32(0) + prvw);
        return ftyp + options.before_moov + moov + preview;
    };
    const std::string payload = options.trak_jpeg + options.mdat_tail;
    // The large form has 4 bytes of size, 4 of type and 8 of 64-bit size.
    const u64 mdat_header = options.mdat_large ? 16 : 8;
    const std::string first = head(0);
    // The trak JPEG opens the payload, so the first byte after the 'mdat' header is its offset.
    const u64 data_at = first.size() + mdat_header;
    std::string mdat;
    if (options.mdat_large) {
        // Size 1 announces the 64-bit size after the type, and that size counts all 16 header
        // bytes. This form wins when both mdat options are set.
        mdat = be32(1) + "mdat" + be64(16 + payload.size()) + payload;
    } else if (options.mdat_to_end) {
        // Size 0 means "to the end of the file", which holds because 'mdat' is written last.
        mdat = be32(0) + "mdat" + payload;
    } else {
        mdat = bmff_box("mdat", payload);
    }
    return head(data_at) + mdat;
}

// Returns an empty string when there is no pixel pointer. The RGBA loop reads rows as tightly
// packed, four bytes per pixel.
std::string rgb_of(const pixels_t& pixels) {
    const u8* p = pixels_region_ptr(pixels);
    if (!p) return std::string();
    const u64 count = u64(pixels.info.width) * pixels.info.height;
    if (pixels.info.format != PIXELFORMAT_RGBA_8888)
        return std::string(reinterpret_cast<const char*>(p), pixels_num_bytes(pixels));
    std::string out(count * 3, '\0');
    for (u64 i = 0; i < count; i++) {
        out[i * 3] = char(p[i * 4]);
        out[i * 3 + 1] = char(p[i * 4 + 1]);
        out[i * 3 + 2] = char(p[i * 4 + 2]);
    }
    return out;
}

} // namespace qm::test
