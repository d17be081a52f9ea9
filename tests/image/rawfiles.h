#pragma once
// Raw camera files made by the tests (and the benchmarks) themselves: a small DNG (TIFF with a
// preview in IFD0 and a 32 × 24 16-bit CFA raw in a SubIFD) and a Canon CR3 (ISO base media boxes
// with a trak JPEG in 'mdat' and a preview JPEG in Canon's PRVW box). Every field a test changes
// is one option; no test tools are needed, so the benchmarks use these too.

#include "qm/core/base.h"

#include <optional>
#include <string>

namespace qm {
struct pixels_t;
}

namespace qm::test {

struct DngOptions {
    std::string preview;   // the preview's bytes (a JPEG, or RGB samples when bitmap is true)
    u32 preview_width = 0; // the preview's size in pixels
    u32 preview_height = 0;
    u16 orientation = 1; // the TIFF Orientation of IFD0
    bool bitmap = false; // IFD0 holds uncompressed RGB (Compression 1) instead of a JPEG (7)
};

// The raw image's size in every generated DNG.
constexpr u32 DNG_RAW_WIDTH = 32;
constexpr u32 DNG_RAW_HEIGHT = 24;

std::string make_dng(const DngOptions& options);

struct Cr3Options {
    std::string trak_jpeg;          // the first track's sample, placed first in 'mdat'
    std::string mdat_tail;          // bytes after it in 'mdat' (the raw data of a real file)
    std::string prvw_jpeg;          // the JPEG in the PRVW box
    s64 sample_size = -1;           // the 'stsz' sample size; -1: the trak JPEG's size
    u32 co64_width = 8;             // bytes per 'co64' entry: 8, or 4 for 32-bit offsets
    u32 co64_entries = 1;           // the 'co64' entry count (0: no entry follows)
    std::optional<u64> co64_offset; // the offset written; none: where the trak JPEG lies
    bool mdat_large = false;        // 'mdat' with the 64-bit size form
    bool mdat_to_end = false;       // 'mdat' with size 0 (to the end of the file)
    std::string before_moov;        // raw bytes placed between 'ftyp' and 'moov'
    std::string canon_boxes;        // boxes after 'CNCV' in Canon's 'uuid' box (CMT1, CMT2 ...)
};

std::string make_cr3(const Cr3Options& options);

// A box: 32-bit big-endian size, type, payload.
std::string bmff_box(const char type[4], const std::string& payload);
std::string be32(u32 value);
std::string be64(u64 value);

// The pixels' bytes with the alpha of RGBA_8888 dropped (the form of a PPM); other formats as
// they are.
std::string rgb_of(const pixels_t& pixels);

} // namespace qm::test
