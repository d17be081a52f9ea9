#pragma once
// The JPEG codec over libjpeg-turbo: whole-image decoding to RGBA pixels, header reading, encoding
// to a JPEG file in memory with an EXIF orientation segment, and finding where a JPEG stream ends
// inside a larger buffer.
//
// A jpegstate_t holds one compressor and one decompressor, made once by jpeg_init and reused by
// every later operation (each operation first resets its object). It belongs to the thread that
// owns it (the thread's image state, the raw decoder and the CR3 parser each hold one). A library
// error ends the operation with false after "JPEG decoder error" (Error, Image) has been logged;
// the state stays usable. Library warnings become "JPEG: %s" Info lines, except that the end of
// the data arriving before the image is complete fails the decode.

#include "qm/core/base.h"
#include "qm/core/enums.h"

struct jpeg_common_struct;

namespace qm {

struct pixelinfo_t;
struct pixels_t;
struct jpegcodec_t;

struct jpegstate_t {
    bool ok = false;              // set before each operation, cleared by a library error
    jpegcodec_t* codec = nullptr; // the library objects; null until jpeg_init
};

// The most pixels a decode accepts (2 GiB of RGBA, beyond any camera): a larger image is refused
// before any memory is reserved for it. The fuzzer build accepts 4 Mpixels, so that the largest
// image it takes fits its memory limit and any larger reservation is a finding.
#ifdef QM_FUZZ_BUILD
constexpr u64 JPEG_MAX_DECODE_PIXELS = u64(1) << 22;
#else
constexpr u64 JPEG_MAX_DECODE_PIXELS = u64(1) << 29;
#endif

// ---- life cycle ----

// Creates the compressor and the decompressor with the program's error hooks. False (logged) when
// the library objects cannot be made; every operation then fails.
bool jpeg_init(jpegstate_t& obj);
// Destroys the library objects. The state is then as zero-initialised.
void jpeg_term(jpegstate_t& obj);

// ---- operations ----
// Each returns true only when every library step succeeded; the out format is written only then.

// Reads the header only: format JPEG, info = the stored width and height, RGBA_8888, orientation
// not known.
bool jpeg_read_info(jpegstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info);
// Decodes the whole image at its stored size into RGBA_8888 pixels (alpha 255), orientation not
// known; format JPEG. On failure the pixels are left empty. An image of more than
// JPEG_MAX_DECODE_PIXELS pixels is refused with an Error line.
bool jpeg_decode(jpegstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);
// Encodes RGB_888, RGBA_8888, ABGR_8888 or L_8 pixels to a baseline JPEG of quality 92 with an
// EXIF segment that holds the pixels' orientation. out then holds exactly the file's bytes; on
// failure it is unchanged. Any other pixel format is reported through the assertion handler.
bool jpeg_encode(jpegstate_t& obj, const pixels_t& pixels, buffer_t& out);

// The length of the JPEG stream that starts the buffer, through its end marker (EOI); 0 when the
// end cannot be found inside the buffer. The start marker is not checked. Never reads past the
// buffer.
u64 jpeg_stream_length(const buffer_t& bytes);

// The orientation held by a JPEG shaped as jpeg_encode writes it: a start marker, segments up to
// the start of scan with no application segment but APP0 and exactly one APP1, and that APP1 the
// encoder's EXIF segment byte for byte but for an orientation value of 1 to 8. The metadata
// engine reads the same orientation from such a file; any other file (another metadata segment,
// another layout, a value outside 1 to 8, bytes cut short) gives ORIENTATION_Count, and its
// orientation is left to the metadata engine.
Orientation jpeg_own_orientation(const buffer_t& bytes);

// ---- library hooks (installed by jpeg_init) ----

// Error exit: clears the owning state's ok flag, logs the library's message and "JPEG decoder
// error", and leaves the library call back to the operation that made it.
void jpeg_error_exit(jpeg_common_struct* cinfo);
// Message output: logs the library's current message as "JPEG: %s" (Info, Image).
void jpeg_output_message(jpeg_common_struct* cinfo);

} // namespace qm
