#include "qm/image/imageformat.h"

#include <cstring>

namespace qm {

ImageFormat image_detect_format(const buffer_t& bytes) {
    const u8* p = bytes.ptr;
    const u64 n = p ? bytes.num_bytes : 0;
    if (n < 2) return IMAGEFORMAT_Unknown;
    if (p[0] == 0xFF && p[1] == 0xD8) return IMAGEFORMAT_JPEG;
    if (n >= 8) {
        static const u8 png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        if (std::memcmp(p, png, 8) == 0) return IMAGEFORMAT_PNG;
        if ((p[0] == 'I' && p[1] == 'I' && p[2] == 0x2A && p[3] == 0x00) ||
            (p[0] == 'M' && p[1] == 'M' && p[2] == 0x00 && p[3] == 0x2A)) {
            return IMAGEFORMAT_TIFF;
        }
    }
    if (n < 4) return IMAGEFORMAT_Unknown;
    // A TGA header: byte 1 is the colour map type, byte 2 the image type.
    if (p[1] == 1) {
        switch (p[2]) {
        case 1:
        case 2:
        case 3:
        case 9:
        case 10:
        case 11:
            return IMAGEFORMAT_TGA;
        default:
            break;
        }
    }
    return IMAGEFORMAT_Unknown;
}

ImageFormat imageformat_from_extension(const string_t& extension) {
    struct Entry {
        const char* text;
        ImageFormat format;
    };
    static const Entry table[] = {
        {".NEF", IMAGEFORMAT_Raw},   {".CR2", IMAGEFORMAT_Raw},   {".CR1", IMAGEFORMAT_Raw},
        {".CRW", IMAGEFORMAT_Raw},   {".RAW", IMAGEFORMAT_Raw},   {".DNG", IMAGEFORMAT_Raw},
        {".JPG", IMAGEFORMAT_JPEG},  {".JPEG", IMAGEFORMAT_JPEG}, {".PNG", IMAGEFORMAT_PNG},
        {".TIF", IMAGEFORMAT_TIFF},  {".TIFF", IMAGEFORMAT_TIFF}, {".TGA", IMAGEFORMAT_TGA},
        {".TARGA", IMAGEFORMAT_TGA},
    };
    constexpr u64 longest = 6;

    const u64 length = extension.cstr ? extension.length : 0;
    if (length == 0 || length > longest) return IMAGEFORMAT_Unknown;
    char upper[longest + 1] = {};
    for (u64 i = 0; i < length; i++) {
        const char c = extension.cstr[i];
        upper[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    for (const Entry& entry : table) {
        if (std::strlen(entry.text) == length && std::memcmp(entry.text, upper, length) == 0)
            return entry.format;
    }
    return IMAGEFORMAT_Unknown;
}

} // namespace qm
