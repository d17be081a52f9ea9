/*
 * Finds a JPEG embedded in a CR3 file and passes its bytes to the JPEG decoder, while reporting
 * the format as Raw. cr3_find_jpeg walks the file's nested boxes with cr3_parse_box, which
 * descends into containers and collects candidate byte ranges in obj.traks. A 'trak' box adds an
 * empty candidate that the 'stsz' and 'co64' boxes inside it fill through current_trak, while a
 * 'PRVW' box adds a complete one. The first candidate that lies in the file and is detected as
 * JPEG wins. The state is set up by cr3_init, can serve several files, and gives its lists back in
 * cr3_term.
 */
#include "qm/image/cr3.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/imageformat.h"
#include "qm/image/pixels.h"

#include <cstdlib>
#include <cstring>

namespace qm {

namespace {

constexpr u32 fourcc(char a, char b, char c, char d) {
    // The first character lands in the top byte, matching how cr3_read_u32 reads a type from the
    // file: 'ftyp' becomes 0x66747970. The casts through u8 keep a negative char from spreading
    // its sign bits.
    return (u32(u8(a)) << 24) | (u32(u8(b)) << 16) | (u32(u8(c)) << 8) | u32(u8(d));
}

constexpr u32 BOX_ftyp = fourcc('f', 't', 'y', 'p');
constexpr u32 BOX_uuid = fourcc('u', 'u', 'i', 'd');
constexpr u32 BOX_moov = fourcc('m', 'o', 'o', 'v');
constexpr u32 BOX_trak = fourcc('t', 'r', 'a', 'k');
constexpr u32 BOX_mdia = fourcc('m', 'd', 'i', 'a');
constexpr u32 BOX_minf = fourcc('m', 'i', 'n', 'f');
constexpr u32 BOX_dinf = fourcc('d', 'i', 'n', 'f');
constexpr u32 BOX_stbl = fourcc('s', 't', 'b', 'l');
constexpr u32 BOX_stsz = fourcc('s', 't', 's', 'z');
constexpr u32 BOX_co64 = fourcc('c', 'o', '6', '4');
constexpr u32 BOX_PRVW = fourcc('P', 'R', 'V', 'W');

// Canon's metadata box inside 'moov' (85c0b687-820f-11e0-8111-f4ce462b6a48).
constexpr u8 CANON_UUID[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                               0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
// Canon's preview box (eaf42b5e-1c98-4b88-b9fb-b7dc406e4d16).
constexpr u8 PREVIEW_UUID[16] = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                 0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};

// The most boxes one walk records; a file with more is not a camera's and its walk stops there.
constexpr u64 MAX_BOXES = 65536;

// Whether [offset, offset + size) lies inside count bytes, without wrapping.
bool lies_inside(u64 offset, u64 size, u64 count) {
    // size is compared first so that count - size cannot wrap. With count 100, a range at 90 of
    // size 20 fails because 90 > 80, and one at 80 of size 20 just fits.
    return size <= count && offset <= count - size;
}

// Grows a list to hold one more element (doubling); false when memory runs out.
template <typename T> bool list_reserve_one(T*& items, u64 count, u64& capacity) {
    if (count < capacity) return true;
    const u64 grown = capacity ? capacity * 2 : 16;
    // realloc moves raw bytes, so T must be a type that can be copied that way. Capacity goes 16,
    // 32, 64 and so on.
    T* moved = static_cast<T*>(std::realloc(items, grown * sizeof(T)));
    // A failed realloc leaves the old block allocated, so items and capacity stay as they were and
    // cr3_term can still free the list.
    if (!moved) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to grow a CR3 list to %llu entries",
                   (unsigned long long)grown);
        return false;
    }
    items = moved;
    capacity = grown;
    return true;
}

bool append_trak(cr3state_t& obj, u64 offset, u64 size) {
    if (!list_reserve_one(obj.traks, obj.num_traks, obj.trak_capacity)) return false;
    obj.traks[obj.num_traks++] = cr3trak_t{offset, size};
    return true;
}

// uuid is looked at only for a 'uuid' box, the one type for which read_box_fields fills it in.
bool is_container(u32 type, const u8* uuid) {
    switch (type) {
    case BOX_moov:
    case BOX_trak:
    case BOX_mdia:
    case BOX_minf:
    case BOX_dinf:
    case BOX_stbl:
        return true;
    case BOX_uuid:
        return std::memcmp(uuid, CANON_UUID, 16) == 0 || std::memcmp(uuid, PREVIEW_UUID, 16) == 0;
    default:
        return false;
    }
}

// Reads a box's own fields. `inside` is the file cut at the box's end, so no field is read past
// it. False when a field does not fit or a list cannot grow.
bool read_box_fields(cr3state_t& obj, const buffer_t& inside, u64& position, cr3box_t& box) {
    // position enters just after the size and type and leaves after the fields read here; for a
    // container, that is where cr3_parse_box starts looking for children.
    switch (box.type) {
    case BOX_uuid: {
        std::memcpy(box.uuid, inside.ptr + position, 16); // the header check made room for it
        position += 16;
        // This box holds 8 bytes ahead of its first child. Without skipping them, the walk would
        // read them as a child's header.
        if (std::memcmp(box.uuid, PREVIEW_UUID, 16) == 0) {
            u32 skipped = 0;
            return cr3_read_u32(inside, position, skipped) && cr3_read_u32(inside, position, skipped);
        }
        return true;
    }
    case BOX_trak:
        // The range is still unknown; the boxes nested in this one supply it later.
        return append_trak(obj, 0, 0);
    case BOX_stsz: {
        // Outside a 'trak' there is no candidate to fill, so the box is passed over without
        // failing the walk.
        if (obj.current_trak < 0) return true;
        u32 version_flags = 0, sample_size = 0, sample_count = 0;
        if (!cr3_read_u32(inside, position, version_flags) || !cr3_read_u32(inside, position, sample_size) ||
            !cr3_read_u32(inside, position, sample_count))
            return false;
        // The sample size serves as the candidate's byte length. sample_count is read but not
        // used, so a box too short to hold it is refused.
        obj.traks[obj.current_trak].size = sample_size;
        return true;
    }
    case BOX_co64: {
        if (obj.current_trak < 0) return true;
        u32 version_flags = 0, entry_count = 0;
        if (!cr3_read_u32(inside, position, version_flags) || !cr3_read_u32(inside, position, entry_count))
            return false;
        if (entry_count == 0) return true; // no entries: the offset stays
        // The entry size is inferred from the space left: 8 bytes for 1 entry gives 8, while 8
        // bytes for 2 entries gives 4. Only the first entry is used, and any other width leaves
        // the offset unchanged.
        const u64 width = (inside.num_bytes - position) / entry_count;
        if (width == 8) {
            u64 offset = 0;
            if (!cr3_read_u64(inside, position, offset)) return false;
            obj.traks[obj.current_trak].offset = offset;
        } else if (width == 4) {
            u32 offset = 0;
            if (!cr3_read_u32(inside, position, offset)) return false;
            obj.traks[obj.current_trak].offset = offset;
        }
        return true;
    }
    case BOX_PRVW: {
        u32 first = 0, length = 0;
        u16 value = 0;
        if (!cr3_read_u32(inside, position, first)) return false;
        for (int i = 0; i < 4; i++) {
            if (!cr3_read_u16(inside, position, value)) return false;
        }
        if (!cr3_read_u32(inside, position, length)) return false;
        // After the 16 bytes of fields, position is where the image data starts. length is taken
        // unchecked here; cr3_find_jpeg tests the range before using it.
        return append_trak(obj, position, length);
    }
    default:
        return true;
    }
}

// Finds the JPEG and refers to its bytes inside the file (no copy).
bool find_jpeg_bytes(cr3state_t& obj, const buffer_t& bytes, buffer_t& out_jpeg) {
    u64 offset = 0, size = 0;
    if (!cr3_find_jpeg(obj, bytes, offset, size)) return false;
    QM_ASSERT_AS(offset + size <= buffer_num_bytes(bytes),
                 "jpeg_offset + jpeg_num_bytes <= buffer_num_bytes(src)");
    if (!lies_inside(offset, size, buffer_num_bytes(bytes))) return false;
    // out_jpeg borrows from bytes, so the file buffer must stay alive and unchanged while the JPEG
    // is in use.
    buffer_init_reference(out_jpeg, bytes.ptr + offset, size);
    return true;
}

} // namespace

// ---- life cycle ----

void cr3_init(cr3state_t& obj) {
    jpeg_init(obj.jpeg);
    obj.num_boxes = 0;
    obj.num_traks = 0;
    // -1 means that no 'trak' box is open.
    obj.current_trak = -1;
}

void cr3_term(cr3state_t& obj) {
    jpeg_term(obj.jpeg);
    std::free(obj.boxes);
    std::free(obj.traks);
    // Assigning a fresh state also drops the freed pointers along with their counts and
    // capacities.
    obj = cr3state_t{};
}

// ---- big-endian reads ----

bool cr3_read_u16(const buffer_t& bytes, u64& position, u16& out_value) {
    // position is tested against the length before subtracting, so the remainder cannot wrap. As
    // in the two wider reads below, position and out_value change only on success.
    if (!bytes.ptr || position > bytes.num_bytes || bytes.num_bytes - position < 2) return false;
    const u8* p = bytes.ptr + position;
    out_value = u16((u16(p[0]) << 8) | p[1]);
    position += 2;
    return true;
}

bool cr3_read_u32(const buffer_t& bytes, u64& position, u32& out_value) {
    if (!bytes.ptr || position > bytes.num_bytes || bytes.num_bytes - position < 4) return false;
    const u8* p = bytes.ptr + position;
    out_value = (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
    position += 4;
    return true;
}

bool cr3_read_u64(const buffer_t& bytes, u64& position, u64& out_value) {
    if (!bytes.ptr || position > bytes.num_bytes || bytes.num_bytes - position < 8) return false;
    const u8* p = bytes.ptr + position;
    u64 value = 0;
    for (int i = 0; i < 8; i++)
        value = (value << 8) | p[i];
    out_value = value;
    position += 8;
    return true;
}

// ---- the box walk ----

bool cr3_parse_box(cr3state_t& obj, const buffer_t& bytes, u64& position, u32 depth) {
    // False tells the caller to stop its loop, and position is then left where it was. The depth
    // limit bounds the recursion on deeply nested input.
    if (depth >= CR3_MAX_DEPTH || obj.num_boxes >= MAX_BOXES) return false;
    const u64 count = buffer_num_bytes(bytes);
    const u64 start = position;
    u64 at = position;
    u32 size32 = 0;
    cr3box_t box;
    box.depth = depth;
    if (!cr3_read_u32(bytes, at, size32) || !cr3_read_u32(bytes, at, box.type)) return false;
    u64 header = 8;
    box.size = size32;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the header
    // 16 bytes instead of 8.
    if (size32 == 1) {
        if (!cr3_read_u64(bytes, at, box.size)) return false;
        header = 16;
    } else if (size32 == 0) {
        box.size = count - start; // to the end of the bytes
    }
    // The 16-byte identifier counts as header, so the size check below also covers the memcpy in
    // read_box_fields.
    if (box.type == BOX_uuid) header += 16;
    // A box smaller than its own header would never move the walk on (a 64-bit size of 0).
    if (box.size < header) return false;
    if (!lies_inside(start, box.size, count)) {
        // Nothing is logged if the very first box already overruns the data.
        if (obj.num_boxes != 0) log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "BMFF box overflow");
        return false;
    }
    const u64 end = start + box.size;

    buffer_t inside;
    // Only the end is cut and the start stays that of the file, so positions within inside are
    // file offsets and can be stored as such.
    buffer_init_reference(inside, bytes.ptr, end);
    if (!read_box_fields(obj, inside, at, box)) return false;

    if (!list_reserve_one(obj.boxes, obj.num_boxes, obj.box_capacity)) return false;
    obj.boxes[obj.num_boxes++] = box;
    // An index is kept rather than a pointer, because boxes found among the children may grow
    // obj.traks and move it.
    const s64 trak = box.type == BOX_trak ? s64(obj.num_traks) - 1 : -1;
    if (trak >= 0) obj.current_trak = trak;

    if (is_container(box.type, box.uuid)) {
        u64 child = at;
        // A child that fails to parse ends only this loop. The parent still succeeds and the walk
        // resumes at its end.
        while (child < end && cr3_parse_box(obj, bytes, child, depth + 1)) {
        }
    }

    if (trak >= 0) {
        const cr3trak_t& candidate = obj.traks[trak];
        // This only logs; the bad range stays in the list and is passed over by cr3_find_jpeg.
        if (!lies_inside(candidate.offset, candidate.size, count))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "BMFF trak overflow");
        obj.current_trak = -1;
    }
    position = end;
    return true;
}

bool cr3_find_jpeg(cr3state_t& obj, const buffer_t& bytes, u64& out_offset, u64& out_size) {
    // Only the counts are reset, so the memory from an earlier file is reused and none of its
    // candidates carry over.
    obj.num_boxes = 0;
    obj.num_traks = 0;
    obj.current_trak = -1;
    // Anything that does not start with an 'ftyp' box is not a CR3 file: refused before the walk.
    u64 peek = 4;
    u32 type = 0;
    if (!cr3_read_u32(bytes, peek, type) || type != BOX_ftyp) return false;

    u64 position = 0;
    if (!cr3_parse_box(obj, bytes, position, 0)) return false;
    // The loop ends at the end of the data or at the first bad top-level box, and candidates found
    // before that still count. Each box is at least as large as its header, so position advances
    // on every pass.
    while (cr3_parse_box(obj, bytes, position, 0)) {
    }

    const u64 count = buffer_num_bytes(bytes);
    for (u64 i = 0; i < obj.num_traks; i++) {
        const cr3trak_t& candidate = obj.traks[i];
        if (!lies_inside(candidate.offset, candidate.size, count)) continue;
        buffer_t view;
        buffer_init_reference(view, bytes.ptr + candidate.offset, candidate.size);
        // Candidates are tried in the order the walk met them, not by size, and the content
        // decides, since a track may hold something other than a JPEG.
        if (image_detect_format(view) == IMAGEFORMAT_JPEG) {
            out_offset = candidate.offset;
            out_size = candidate.size;
            return true;
        }
    }
    return false;
}

// ---- decoding ----

bool cr3_read_info(cr3state_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info,
                   exif_t&) {
    buffer_t jpeg;
    if (!find_jpeg_bytes(obj, bytes, jpeg)) return false;
    ImageFormat format = IMAGEFORMAT_Unknown;
    if (!jpeg_read_info(obj.jpeg, jpeg, format, out_info)) return false;
    // The JPEG's own format is discarded, but out_info describes the embedded JPEG. The exif_t
    // argument is left untouched.
    out_format = IMAGEFORMAT_Raw;
    return true;
}

bool cr3_decode(cr3state_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels) {
    buffer_t jpeg;
    // The walk is done anew on each call, so cr3_read_info need not have run first.
    if (!find_jpeg_bytes(obj, bytes, jpeg)) return false;
    ImageFormat format = IMAGEFORMAT_Unknown;
    if (!jpeg_decode(obj.jpeg, jpeg, format, out_pixels)) return false;
    out_format = IMAGEFORMAT_Raw;
    return true;
}

} // namespace qm
