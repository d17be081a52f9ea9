/*
 * Reads camera RAW files through LibRaw, giving either their metadata or their embedded JPEG
 * preview; the sensor data itself is not developed. One LibRaw processor lives in the state from
 * raw_init to raw_term and serves one file at a time. Both readers open the bytes, take what they
 * need and then recycle the processor, whether or not they succeeded. The preview goes through the
 * JPEG decoder held in the same state.
 */
#include "qm/image/raw.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/exif.h"
#include "qm/image/pixels.h"

#include <libraw/libraw.h>

#include <cstring>

namespace qm {

namespace {

libraw_data_t* processor_of(rawstate_t& obj) {
    return static_cast<libraw_data_t*>(obj.processor);
}

// LibRaw's handlers print to standard error by default; the program's log takes their lines.
void raw_data_error(void*, const char* file, const int offset) {
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "LibRaw: data corrupted at %d in %s", offset,
               file ? file : "memory");
}

void raw_memory_error(void*, const char* file, const char* where) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "LibRaw: out of memory in %s (%s)", where ? where : "?",
               file ? file : "memory");
}

// Opens the bytes with LibRaw; 0 on success, LibRaw's error code otherwise. LibRaw reads the
// bytes in place.
int raw_open(libraw_data_t* processor, const buffer_t& bytes) {
    if (!bytes.ptr || bytes.num_bytes == 0) return LIBRAW_IO_ERROR;
    // The signature check keeps other kinds of bytes away from LibRaw's own format detection.
    if (!raw_format_is_known(bytes)) return LIBRAW_FILE_UNSUPPORTED;
    try {
        // The cast only satisfies the C signature. The bytes must stay alive until libraw_recycle,
        // as LibRaw keeps reading from them.
        return libraw_open_buffer(processor, const_cast<u8*>(bytes.ptr), size_t(bytes.num_bytes));
    } catch (...) {
        return LIBRAW_UNSPECIFIED_ERROR;
    }
}

// Unpacks the preview when it is a JPEG stream, the only kind the program shows. LibRaw knows the
// preview's kind once the file is open; any other kind is refused before LibRaw unpacks it, since
// LibRaw 0.20 can write past its own buffer unpacking some of them from a damaged file.
int raw_unpack_thumbnail(libraw_data_t* processor) {
    try {
        // The C interface has no such query, so the C++ object behind the processor is asked.
        auto* raw = static_cast<LibRaw*>(processor->parent_class);
        if (!raw || !raw->is_jpeg_thumb()) return LIBRAW_NO_THUMBNAIL;
        return libraw_unpack_thumb(processor);
    } catch (...) {
        return LIBRAW_UNSPECIFIED_ERROR;
    }
}

} // namespace

// ---- life cycle ----

bool raw_init(rawstate_t& obj) {
    // Runs before the first return, so raw_term may call jpeg_term even after a failed raw_init.
    jpeg_init(obj.jpeg);
    QM_ASSERT(obj.processor == nullptr);
    if (obj.processor) return true;
    libraw_data_t* processor = nullptr;
    try {
        processor = libraw_init(0);
    } catch (...) {
        processor = nullptr;
    }
    if (!processor) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to create the LibRaw processor");
        return false;
    }
    libraw_set_dataerror_handler(processor, raw_data_error, nullptr);
    libraw_set_memerror_handler(processor, raw_memory_error, nullptr);
    obj.processor = processor;
    return true;
}

void raw_term(rawstate_t& obj) {
    if (obj.processor) libraw_close(processor_of(obj));
    obj.processor = nullptr;
    jpeg_term(obj.jpeg);
}

// ---- reading ----

bool raw_format_is_known(const buffer_t& bytes) {
    const u8* p = bytes.ptr;
    const u64 n = p ? bytes.num_bytes : 0;
    const auto starts = [&](u64 at, const char* text) {
        const u64 length = std::strlen(text);
        // The length test comes first, so a short input is never read past its end.
        return n >= at + length && std::memcmp(p + at, text, length) == 0;
    };
    static const u8 tiff_intel[4] = {'I', 'I', 0x2A, 0x00};
    static const u8 tiff_motorola[4] = {'M', 'M', 0x00, 0x2A};
    static const u8 panasonic[4] = {'I', 'I', 'U', 0x00};
    // Covers the four-byte comparisons below and also null bytes, for which n is 0.
    if (n < 8) return false;
    if (std::memcmp(p, tiff_intel, 4) == 0 || std::memcmp(p, tiff_motorola, 4) == 0 ||
        std::memcmp(p, panasonic, 4) == 0)
        return true;
    if (starts(0, "IIRO") || starts(0, "IIRS") || starts(0, "MMOR")) return true;
    // The byte order mark is followed by four bytes that are not checked; the text at offset 6
    // makes 14 bytes the least that can match.
    if ((starts(0, "II") || starts(0, "MM")) && starts(6, "HEAPCCDR")) return true;
    return starts(0, "FUJIFILM");
}

// Maps LibRaw's flip code: 3 is a half turn, 5 a quarter turn counterclockwise and 6 a quarter
// turn clockwise. Other codes count as upright.
Orientation raw_flip_orientation(int flip) {
    switch (flip) {
    case 3:
        return ORIENTATION_Rotate180;
    case 5:
        return ORIENTATION_Rotate270;
    case 6:
        return ORIENTATION_Rotate90;
    default:
        return ORIENTATION_None;
    }
}

// Needs only the opened file, with nothing unpacked. The size describes the RAW image, while
// raw_decode returns the preview, whose size can differ. On failure the outputs are left
// untouched.
bool raw_read_info(rawstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info,
                   exif_t& out_exif) {
    libraw_data_t* processor = processor_of(obj);
    if (!processor) return false;
    const bool ok = raw_open(processor, bytes) == LIBRAW_SUCCESS;
    if (ok) {
        const libraw_image_sizes_t& sizes = processor->sizes;
        u32 width = sizes.width;
        u32 height = sizes.height;
        // The crop recorded in the file wins when both its sides are set: 6000x4000 with a crop of
        // 5984x3984 is reported as 5984x3984.
        if (sizes.raw_inset_crop.cwidth != 0 && sizes.raw_inset_crop.cheight != 0) {
            width = sizes.raw_inset_crop.cwidth;
            height = sizes.raw_inset_crop.cheight;
        }
        const Orientation orientation = raw_flip_orientation(sizes.flip);
        pixelinfo_set(out_info, width, height, PIXELFORMAT_RGBA_8888, orientation);
        const libraw_imgother_t& shot = processor->other;
        exif_set_values(out_exif, width, height, orientation, s64(shot.timestamp), shot.aperture,
                        shot.shutter, shot.iso_speed, shot.focal_len);
        out_format = IMAGEFORMAT_Raw;
    }
    // Releases the file's data but keeps the processor for the next call. The sizes and shot data
    // above must be read before this.
    libraw_recycle(processor);
    return ok;
}

bool raw_decode(rawstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels) {
    libraw_data_t* processor = processor_of(obj);
    if (!processor) return false;
    // The order matters: the preview can be unpacked only from an opened file, and its fields are
    // meaningful only once it is unpacked.
    bool ok = raw_open(processor, bytes) == LIBRAW_SUCCESS &&
              raw_unpack_thumbnail(processor) == LIBRAW_SUCCESS &&
              processor->thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG && processor->thumbnail.thumb != nullptr;
    if (ok) {
        buffer_t thumbnail;
        // The buffer only refers to LibRaw's memory, so decoding has to finish before the
        // processor is recycled.
        buffer_init_reference(thumbnail, processor->thumbnail.thumb, processor->thumbnail.tlength);
        ImageFormat format = IMAGEFORMAT_Unknown;
        ok = jpeg_decode(obj.jpeg, thumbnail, format, out_pixels);
        if (ok) {
            // The RAW file's flip replaces whatever orientation the JPEG decoder left, so flip 6
            // gives ORIENTATION_Rotate90. Likewise the caller is told the format is RAW, not the
            // preview's.
            out_pixels.info.orientation = raw_flip_orientation(processor->sizes.flip);
            out_format = IMAGEFORMAT_Raw;
        }
    }
    libraw_recycle(processor);
    return ok;
}

} // namespace qm
