#pragma once
// The CR3 decoder: Canon CR3 raw files (ISO base media boxes) shown through a JPEG they carry: the
// full-size JPEG of the first track, or the preview JPEG in Canon's preview box. The file is
// walked in memory without copying and the JPEG is decoded straight from the file's bytes. Its
// state is part of the thread's image state and is used only on that thread; the box list and the
// candidate list keep their storage between calls and are freed by cr3_term (at thread exit).
// Failures are silent (the dispatch then tries the next decoder), except the two overflow warnings
// "BMFF box overflow" and "BMFF trak overflow".
//
// The walk is bounded: a box smaller than its own header fails, nesting stops at CR3_MAX_DEPTH,
// fields are read only inside their box, and every offset + size is checked without wrapping.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/jpeg.h"

namespace qm {

struct exif_t;
struct pixelinfo_t;
struct pixels_t;

// Boxes at this depth (0 for the top level) are not read.
constexpr u32 CR3_MAX_DEPTH = 16;

// One parsed box: its size (from the first byte of its header), its type (four characters as a
// 32-bit value in file byte order), the UUID of a 'uuid' box (zero otherwise) and its depth.
struct cr3box_t {
    u64 size = 0;
    u32 type = 0;
    u8 uuid[16] = {};
    u32 depth = 0;
};

// A place where a JPEG may lie: offset from the start of the file and size.
struct cr3trak_t {
    u64 offset = 0;
    u64 size = 0;
};

struct cr3state_t {
    jpegstate_t jpeg{}; // decodes the JPEG found in the file
    cr3box_t* boxes = nullptr;
    u64 num_boxes = 0;
    u64 box_capacity = 0;
    cr3trak_t* traks = nullptr; // JPEG candidates, in the order found
    u64 num_traks = 0;
    u64 trak_capacity = 0;
    s64 current_trak = -1; // index in traks of the 'trak' being parsed; -1 outside one
};

// ---- life cycle ----

// Initialises the JPEG state; no boxes, no candidates, no current trak.
void cr3_init(cr3state_t& obj);
// Frees the lists and the JPEG state; the state is then as zero-initialised.
void cr3_term(cr3state_t& obj);

// ---- reading ----

// Walks the file's boxes and gives the first candidate that lies inside the bytes and holds a
// JPEG. False when the bytes do not start with an 'ftyp' box or no candidate holds a JPEG.
bool cr3_find_jpeg(cr3state_t& obj, const buffer_t& bytes, u64& out_offset, u64& out_size);
// The header of the file's JPEG; format Raw. False when the bytes are not a CR3 file with a JPEG.
bool cr3_read_info(cr3state_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info,
                   exif_t& out_exif);
// The file's JPEG as RGBA_8888 pixels, orientation not known; format Raw. False when the bytes
// are not a CR3 file with a JPEG that decodes.
bool cr3_decode(cr3state_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);

// ---- the box walk ----

// Parses the box at position (with its children) and moves position to the box's end. False when
// no box could be read there; position is then unspecified.
bool cr3_parse_box(cr3state_t& obj, const buffer_t& bytes, u64& position, u32 depth);
// Big-endian reads at position; false, without moving, when fewer bytes remain.
bool cr3_read_u16(const buffer_t& bytes, u64& position, u16& out_value);
bool cr3_read_u32(const buffer_t& bytes, u64& position, u32& out_value);
bool cr3_read_u64(const buffer_t& bytes, u64& position, u64& out_value);

} // namespace qm
