#pragma once
// The raw decoder: raw camera files (other than CR3) opened in memory with LibRaw, shown through
// the JPEG thumbnail the camera embedded in them; LibRaw also gives their size, orientation and
// shooting values. Its state is part of the thread's image state and is used only on that thread:
// one LibRaw handle, made by raw_init and closed by raw_term (at thread exit). Without a handle
// both operations fail. Failures are silent: the dispatch then tries the next decoder. LibRaw's
// own complaints about damaged data go to the log (Verbose, Image), never to standard error.
// LibRaw is given only bytes that start as a raw file of a kind the program shows through it
// (raw_format_is_known): its other parsers, the ISO base media one of CR3 files among them, are
// never reached, as the program cannot bound their nesting or time. CR3 files go through the
// program's own box walker (cr3.h).

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/jpeg.h"

namespace qm {

struct exif_t;
struct pixelinfo_t;
struct pixels_t;

struct rawstate_t {
    jpegstate_t jpeg{};        // decodes the embedded thumbnail
    void* processor = nullptr; // the LibRaw handle (libraw_data_t); null while the state has none
};

// ---- life cycle ----

// Initialises the JPEG state and makes the LibRaw handle (no flags). False (logged) when LibRaw
// cannot make it; the state then has none.
bool raw_init(rawstate_t& obj);
// Closes the LibRaw handle and the JPEG state; the state is then as zero-initialised.
void raw_term(rawstate_t& obj);

// ---- reading ----

// Whether the bytes start as a raw file the program hands to LibRaw: a TIFF-based raw ("II*\0" or
// "MM\0*": NEF, CR2, ARW, DNG and the like; Panasonic's "IIU\0"; Olympus's "IIRO", "IIRS", "MMOR"),
// Canon's CIFF (CRW: "II" or "MM", then "HEAPCCDR" at offset 6) or Fujifilm's RAF ("FUJIFILM").
bool raw_format_is_known(const buffer_t& bytes);

// The orientation of a LibRaw flip code: 3 Rotate180, 5 Rotate270, 6 Rotate90, anything else None.
Orientation raw_flip_orientation(int flip);

// The raw file's size (LibRaw's image size, or the inset crop's when it has one), RGBA_8888, the
// flip's orientation, and the metadata filled from the file's shooting values (exif_set_values);
// format Raw. The size is the raw image's and may differ from the thumbnail's. False when the bytes
// are not a raw file of a known kind or LibRaw does not open them.
bool raw_read_info(rawstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info,
                   exif_t& out_exif);
// The embedded JPEG thumbnail as RGBA_8888 pixels (decoded from LibRaw's copy of it), with the
// flip's orientation; format Raw. False when the file has no JPEG thumbnail (a bitmap one
// included) or it does not decode.
bool raw_decode(rawstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);

} // namespace qm
