#include "qm/image/jpeg.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/orientation.h"
#include "qm/image/pixels.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>

#include <jerror.h>

namespace qm {

// The library objects of one JPEG state. A library error leaves the library by longjmp to the
// jump buffer of the operation in progress (armed while one runs); everything an operation still
// needs after such a return lives here, not in its locals.
struct jpegcodec_t {
    jpeg_error_mgr err{};
    jpeg_compress_struct enc{};
    jpeg_decompress_struct dec{};
    jpeg_destination_mgr dest{};
    void (*standard_emit)(j_common_ptr, int) = nullptr;
    std::jmp_buf jump{};
    bool armed = false;
    bool enc_made = false;
    bool dec_made = false;
    // The output of the encode in progress (malloc'd, freed at its end).
    JOCTET* out = nullptr;
    size_t out_capacity = 0;
    // The pixels a decode holds locked.
    pixels_t* locked = nullptr;
};

namespace {

constexpr int JPEG_QUALITY = 92;
constexpr size_t ENCODE_MIN_OUTPUT = 64 * 1024;

// The EXIF segment written into every encoded JPEG: a little-endian TIFF header with one
// directory of one entry, the orientation (byte 24 takes the value).
constexpr u8 EXIF_ORIENTATION_SEGMENT[32] = {
    'E',  'x',  'i', 'f', 0, 0,       // identifier
    'I',  'I',  42,  0,               // little-endian TIFF
    8,    0,    0,   0,               // offset of the first directory
    1,    0,                          // one entry
    0x12, 0x01, 3,   0,   1, 0, 0, 0, // Orientation, SHORT, count 1
    1,    0,    0,   0,               // value
    0,    0,    0,   0,               // no next directory
};
constexpr u32 EXIF_ORIENTATION_VALUE_OFFSET = 24;

jpegstate_t* state_of(j_common_ptr cinfo) {
    return static_cast<jpegstate_t*>(cinfo->client_data);
}

jpegcodec_t* codec_of(j_compress_ptr cinfo) {
    jpegstate_t* state = static_cast<jpegstate_t*>(cinfo->client_data);
    return state ? state->codec : nullptr;
}

// Warning hook: the end of the data arriving before the image is complete makes the library
// fill the rest with grey and carry on; for the program that image is broken, so the flag drops.
// Everything else goes to the library's own handling (which prints the first warning).
void emit_message(j_common_ptr cinfo, int level) {
    jpegstate_t* state = state_of(cinfo);
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF && state) state->ok = false;
    if (state && state->codec && state->codec->standard_emit) state->codec->standard_emit(cinfo, level);
}

// ---- the memory destination: one growing block per encode ----

void dest_init(j_compress_ptr cinfo) {
    jpegcodec_t* codec = codec_of(cinfo);
    const u64 raw = u64(cinfo->image_width) * cinfo->image_height * u64(cinfo->input_components);
    size_t capacity = size_t(raw / 4);
    if (capacity < ENCODE_MIN_OUTPUT) capacity = ENCODE_MIN_OUTPUT;
    std::free(codec->out);
    codec->out = static_cast<JOCTET*>(std::malloc(capacity));
    codec->out_capacity = codec->out ? capacity : 0;
    if (!codec->out) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    codec->dest.next_output_byte = codec->out;
    codec->dest.free_in_buffer = capacity;
}

boolean dest_empty(j_compress_ptr cinfo) {
    jpegcodec_t* codec = codec_of(cinfo);
    // Called with the whole block full.
    const size_t used = codec->out_capacity;
    const size_t capacity = used * 2;
    JOCTET* grown = capacity > used ? static_cast<JOCTET*>(std::realloc(codec->out, capacity)) : nullptr;
    if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    codec->out = grown;
    codec->out_capacity = capacity;
    codec->dest.next_output_byte = grown + used;
    codec->dest.free_in_buffer = capacity - used;
    return TRUE;
}

void dest_term(j_compress_ptr) {}

// ---- operation frames ----

// The codec of a state ready for an operation (flag set, objects pointing back at the state).
jpegcodec_t* begin_operation(jpegstate_t& obj) {
    QM_ASSERT_AS(obj.codec != nullptr, "jpeg_init(state)");
    if (!obj.codec) return nullptr;
    obj.codec->enc.client_data = &obj;
    obj.codec->dec.client_data = &obj;
    obj.ok = true;
    return obj.codec;
}

// Resets the decompressor, attaches the bytes and reads the header (tables and frame, no image
// required). True when the library reports a complete header and no error or early end came.
bool read_header(jpegstate_t& obj, const buffer_t& bytes) {
    jpeg_decompress_struct& dec = obj.codec->dec;
    jpeg_abort_decompress(&dec);
    obj.ok = true;
    jpeg_mem_src(&dec, bytes.ptr, (unsigned long)bytes.num_bytes);
    return jpeg_read_header(&dec, FALSE) == JPEG_HEADER_OK && obj.ok;
}

// Ends a decode or header read: the pixels a decode locked are unlocked, a failed decode leaves
// them empty, and the decompressor lets go of the image's memory.
void end_decode(jpegcodec_t* codec, pixels_t* pixels, bool ok) {
    codec->armed = false;
    if (codec->locked) {
        pixels_unlock(*codec->locked);
        codec->locked = nullptr;
    }
    if (pixels && !ok) pixels_clear(*pixels);
    jpeg_abort_decompress(&codec->dec);
}

// Ends an encode: the output block is freed in every case.
void end_encode(jpegcodec_t* codec) {
    codec->armed = false;
    std::free(codec->out);
    codec->out = nullptr;
    codec->out_capacity = 0;
    jpeg_abort_compress(&codec->enc);
}

} // namespace

// ---- library hooks ----

void jpeg_error_exit(jpeg_common_struct* cinfo) {
    jpegstate_t* state = state_of(cinfo);
    if (state) state->ok = false;
    (*cinfo->err->output_message)(cinfo);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "JPEG decoder error");
    if (state && state->codec && state->codec->armed) std::longjmp(state->codec->jump, 1);
    // Every library call is made inside an operation; the library must never be re-entered
    // after an error, so there is no way on from here.
    QM_ASSERT_FAIL("!\"JPEG library error outside an operation\"");
    std::abort();
}

void jpeg_output_message(jpeg_common_struct* cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "JPEG: %s", text);
}

// ---- life cycle ----

bool jpeg_init(jpegstate_t& obj) {
    QM_ASSERT(obj.codec == nullptr);
    if (obj.codec) return true;
    obj.ok = true;
    jpegcodec_t* codec = new (std::nothrow) jpegcodec_t();
    if (!codec) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to allocate the JPEG codec (%zu bytes)",
                   sizeof(jpegcodec_t));
        return false;
    }
    jpeg_std_error(&codec->err);
    codec->standard_emit = codec->err.emit_message;
    codec->err.error_exit = jpeg_error_exit;
    codec->err.output_message = jpeg_output_message;
    codec->err.emit_message = emit_message;
    codec->enc.err = &codec->err;
    codec->dec.err = &codec->err;
    codec->enc.client_data = &obj;
    codec->dec.client_data = &obj;
    codec->dest.init_destination = dest_init;
    codec->dest.empty_output_buffer = dest_empty;
    codec->dest.term_destination = dest_term;
    obj.codec = codec;

    if (setjmp(codec->jump)) {
        codec->armed = false;
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image,
                   "failed to create the JPEG compressor and decompressor");
        jpeg_term(obj);
        return false;
    }
    codec->armed = true;
    jpeg_create_compress(&codec->enc);
    codec->enc_made = true;
    jpeg_create_decompress(&codec->dec);
    codec->dec_made = true;
    codec->armed = false;
    return true;
}

void jpeg_term(jpegstate_t& obj) {
    jpegcodec_t* codec = obj.codec;
    if (codec) {
        if (codec->enc_made) jpeg_destroy_compress(&codec->enc);
        if (codec->dec_made) jpeg_destroy_decompress(&codec->dec);
        std::free(codec->out);
        delete codec;
    }
    obj.codec = nullptr;
    obj.ok = false;
}

// ---- operations ----

bool jpeg_read_info(jpegstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info) {
    jpegcodec_t* codec = begin_operation(obj);
    if (!codec) return false;
    if (setjmp(codec->jump)) {
        end_decode(codec, nullptr, false);
        return false;
    }
    codec->armed = true;
    const bool ok = read_header(obj, bytes);
    if (ok) {
        pixelinfo_set(out_info, codec->dec.image_width, codec->dec.image_height, PIXELFORMAT_RGBA_8888,
                      ORIENTATION_Count);
        out_format = IMAGEFORMAT_JPEG;
    }
    end_decode(codec, nullptr, ok);
    return ok;
}

bool jpeg_decode(jpegstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels) {
    jpegcodec_t* codec = begin_operation(obj);
    if (!codec) return false;
    pixels_clear(out_pixels);
    codec->locked = nullptr;
    if (setjmp(codec->jump)) {
        end_decode(codec, &out_pixels, false);
        return false;
    }
    codec->armed = true;
    jpeg_decompress_struct& dec = codec->dec;
    if (!read_header(obj, bytes)) {
        end_decode(codec, &out_pixels, false);
        return false;
    }
    const u32 width = dec.image_width;
    const u32 height = dec.image_height;
    if (u64(width) * height > JPEG_MAX_DECODE_PIXELS) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image,
                   "JPEG of %ux%u pixels is too large to decode (at most %llu)", width, height,
                   (unsigned long long)JPEG_MAX_DECODE_PIXELS);
        end_decode(codec, &out_pixels, false);
        return false;
    }
    dec.out_color_space = JCS_EXT_RGBA;
    if (!pixels_alloc_for_overwrite(out_pixels, width, height, PIXELFORMAT_RGBA_8888, ORIENTATION_Count)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to reserve %ux%u pixels for a JPEG", width,
                   height);
        end_decode(codec, &out_pixels, false);
        return false;
    }
    if (!jpeg_start_decompress(&dec) || !obj.ok) {
        end_decode(codec, &out_pixels, false);
        return false;
    }
    QM_ASSERT(dec.output_width == width && dec.output_height == height && dec.output_components == 4);
    if (dec.output_width != width || dec.output_height != height || dec.output_components != 4) {
        end_decode(codec, &out_pixels, false);
        return false;
    }
    u64 stride = 0;
    u8* row = nullptr;
    if (!pixels_lock(out_pixels, nullptr, &stride, &row)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to reserve %ux%u pixels for a JPEG", width,
                   height);
        end_decode(codec, &out_pixels, false);
        return false;
    }
    codec->locked = &out_pixels;
    bool read_ok = true;
    while (dec.output_scanline < dec.output_height) {
        JSAMPROW rows[1] = {row};
        const JDIMENSION count = jpeg_read_scanlines(&dec, rows, 1);
        if (count == 0) {
            read_ok = false;
            break;
        }
        if (!obj.ok) break;
        row += u64(count) * stride;
    }
    pixels_unlock(out_pixels);
    codec->locked = nullptr;
    const bool ok = read_ok && obj.ok && jpeg_finish_decompress(&dec) && obj.ok;
    if (ok) out_format = IMAGEFORMAT_JPEG;
    end_decode(codec, &out_pixels, ok);
    return ok;
}

bool jpeg_encode(jpegstate_t& obj, const pixels_t& pixels, buffer_t& out) {
    int components = 0;
    J_COLOR_SPACE colour_space = JCS_UNKNOWN;
    switch (pixels.info.format) {
    case PIXELFORMAT_RGB_888:
        components = 3;
        colour_space = JCS_EXT_RGB;
        break;
    case PIXELFORMAT_RGBA_8888:
        components = 4;
        colour_space = JCS_EXT_RGBA;
        break;
    case PIXELFORMAT_ABGR_8888:
        components = 4;
        colour_space = JCS_EXT_ABGR;
        break;
    case PIXELFORMAT_L_8:
        components = 1;
        colour_space = JCS_GRAYSCALE;
        break;
    default:
        QM_ASSERT_FAIL("!\"pixel format RGB_888, RGBA_8888, ABGR_8888 or L_8\"");
        return false;
    }
    const u8* first_row = pixels_region_ptr(pixels);
    if (!first_row) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "cannot encode %ux%u %s pixels: no pixel data",
                   pixels.info.width, pixels.info.height, PixelFormat_to_string(pixels.info.format).cstr);
        return false;
    }
    jpegcodec_t* codec = begin_operation(obj);
    if (!codec) return false;
    if (setjmp(codec->jump)) {
        end_encode(codec);
        return false;
    }
    codec->armed = true;
    jpeg_compress_struct& enc = codec->enc;
    jpeg_abort_compress(&enc);
    obj.ok = true;
    enc.dest = &codec->dest;
    enc.image_width = pixels.info.width;
    enc.image_height = pixels.info.height;
    enc.input_components = components;
    enc.in_color_space = colour_space;
    jpeg_set_defaults(&enc);
    jpeg_set_quality(&enc, JPEG_QUALITY, TRUE);
    jpeg_start_compress(&enc, TRUE);

    u8 segment[sizeof(EXIF_ORIENTATION_SEGMENT)];
    std::memcpy(segment, EXIF_ORIENTATION_SEGMENT, sizeof(segment));
    segment[EXIF_ORIENTATION_VALUE_OFFSET] = u8(orientation_to_exif(pixels.info.orientation));
    jpeg_write_marker(&enc, JPEG_APP0 + 1, segment, sizeof(segment));

    bool write_ok = true;
    if (obj.ok) {
        const u64 stride = pixels_stride(pixels);
        const u8* row = first_row;
        while (enc.next_scanline < enc.image_height) {
            JSAMPROW rows[1] = {const_cast<u8*>(row)};
            if (jpeg_write_scanlines(&enc, rows, 1) == 0) {
                write_ok = false;
                break;
            }
            if (!obj.ok) break;
            row += stride;
        }
    }
    jpeg_finish_compress(&enc);
    const size_t size = codec->out_capacity - codec->dest.free_in_buffer;
    bool ok = write_ok && obj.ok && codec->out && size > 0;
    if (ok && !buffer_set(out, codec->out, size)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to copy an encoded JPEG of %zu bytes", size);
        ok = false;
    }
    end_encode(codec);
    return ok;
}

// ---- stream length ----

u64 jpeg_stream_length(const buffer_t& bytes) {
    const u8* p = bytes.ptr;
    const u64 n = bytes.num_bytes;
    if (!p || n < 4) return 0;
    u64 pos = 2; // after the start marker
    for (;;) {
        if (pos >= n || p[pos] != 0xFF) return 0;
        u64 m = pos + 1; // the marker code, after any fill bytes
        while (m < n && p[m] == 0xFF)
            m++;
        if (m >= n) return 0;
        const u8 marker = p[m];
        if (marker == 0xD9) return m + 1;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos = m + 1;
            continue;
        }
        if (marker == 0xDA) {
            // Entropy-coded data holds 0xFF only before 0x00 or a restart marker, so the first
            // FF D9 after the start of scan is the end of the image (later scans included).
            u64 at = m + 1;
            for (;;) {
                if (at >= n) return 0;
                const void* found = std::memchr(p + at, 0xFF, n - at);
                if (!found) return 0;
                const u64 i = u64(static_cast<const u8*>(found) - p);
                if (i + 1 >= n) return 0;
                if (p[i + 1] == 0xD9) return i + 2;
                at = i + 1;
            }
        }
        if (m + 2 >= n) return 0; // the 16-bit length is not there
        const u64 length = (u64(p[m + 1]) << 8) | p[m + 2];
        pos = m + 1 + length;
        if (pos + 2 > n) return 0;
    }
}

// ---- the orientation of the program's own files ----

Orientation jpeg_own_orientation(const buffer_t& bytes) {
    const u8* p = bytes.ptr;
    const u64 n = bytes.num_bytes;
    if (!p || n < 4 || p[0] != 0xFF || p[1] != 0xD8) return ORIENTATION_Count;
    Orientation found = ORIENTATION_Count;
    bool seen = false;
    u64 pos = 2;
    for (;;) {
        // Segments up to the start of scan, each a marker and a 16-bit length; no fill bytes.
        if (pos + 4 > n || p[pos] != 0xFF) return ORIENTATION_Count;
        const u8 marker = p[pos + 1];
        if (marker == 0xDA) return found;
        const u64 length = (u64(p[pos + 2]) << 8) | p[pos + 3];
        if (length < 2 || pos + 2 + length > n) return ORIENTATION_Count;
        if (marker == JPEG_APP0 + 1) {
            // One metadata segment only, the one the encoder writes, with a value of 1 to 8.
            const u8* segment = p + pos + 4;
            if (seen || length - 2 != sizeof(EXIF_ORIENTATION_SEGMENT)) return ORIENTATION_Count;
            for (u32 i = 0; i < sizeof(EXIF_ORIENTATION_SEGMENT); i++) {
                if (i != EXIF_ORIENTATION_VALUE_OFFSET && segment[i] != EXIF_ORIENTATION_SEGMENT[i])
                    return ORIENTATION_Count;
            }
            found = orientation_from_exif(segment[EXIF_ORIENTATION_VALUE_OFFSET]);
            if (found == ORIENTATION_Count) return ORIENTATION_Count;
            seen = true;
        } else if (marker > JPEG_APP0 + 1 && marker <= JPEG_APP0 + 15) {
            // Any other application segment (ICC profile, XMP, IPTC) is another writer's file.
            return ORIENTATION_Count;
        }
        pos += 2 + length;
    }
}

} // namespace qm
