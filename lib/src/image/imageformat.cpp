/*
 * Tells which image format is meant, either from the first bytes of some content or from a file
 * name extension. The two lookups share no state and can be called in any order. Content is tested
 * against fixed signatures first and against the much looser TGA header check last. Whatever
 * neither lookup recognises, empty input included, comes back as IMAGEFORMAT_Unknown.
 */
#include "qm/image/imageformat.h"

#include <cstring>

namespace qm {

namespace {

// Whether the bytes start with a whole TGA header whose fields agree with one another. TGA has no
// signature, so only a consistent header tells it from other bytes (a JPEG's Huffman tables hold
// "x 01 02" and the like).
bool tga_header_is_consistent(const u8* p, u64 n) {
    constexpr u64 header_size = 18;
    if (n < header_size) return false;
    const u8 map_type = p[1];
    const u8 image_type = p[2];
    switch (image_type) {
    case 1: // colour-mapped
    case 9: // colour-mapped, run-length
        if (map_type != 1) return false;
        break;
    case 2:  // true colour
    case 3:  // grey
    case 10: // true colour, run-length
    case 11: // grey, run-length
        break;
    default:
        return false;
    }
    // Types 1 and 9 arrive here with a map for certain; the other types may go with or without
    // one, and without one the map fields must all be zero.
    if (map_type == 0) {
        for (u64 i = 3; i <= 7; i++) // map origin, length and entry size
            if (p[i] != 0) return false;
    } else if (map_type == 1) {
        const u32 map_length = u32(p[5]) | (u32(p[6]) << 8);
        const u8 entry_bits = p[7];
        if (map_length == 0) return false;
        if (entry_bits != 15 && entry_bits != 16 && entry_bits != 24 && entry_bits != 32) return false;
    } else {
        return false;
    }
    // Sizes are little-endian: bytes 80 02 give 0x80 + 0x200 = 640.
    const u32 width = u32(p[12]) | (u32(p[13]) << 8);
    const u32 height = u32(p[14]) | (u32(p[15]) << 8);
    if (width == 0 || height == 0) return false;
    const u8 depth = p[16];
    return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
}

} // namespace

ImageFormat image_detect_format(const buffer_t& bytes) {
    const u8* p = bytes.ptr;
    // A null pointer counts as zero bytes, whatever num_bytes says.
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
    // Comes after the signatures because it rests on plausible fields alone.
    if (tga_header_is_consistent(p, n)) return IMAGEFORMAT_TGA;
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
    // Length of ".TARGA", dot included. It sizes the buffer below, so a longer table entry needs
    // it raised, or that entry is never matched.
    constexpr u64 longest = 6;

    const u64 length = extension.cstr ? extension.length : 0;
    if (length == 0 || length > longest) return IMAGEFORMAT_Unknown;
    char upper[longest + 1] = {};
    for (u64 i = 0; i < length; i++) {
        const char c = extension.cstr[i];
        // Only ASCII letters are folded, independent of the locale; the table must stay in upper
        // case.
        upper[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    for (const Entry& entry : table) {
        // The lengths must agree first, so ".tif" matches ".TIF" and is not taken for a prefix of
        // ".TIFF".
        if (std::strlen(entry.text) == length && std::memcmp(entry.text, upper, length) == 0)
            return entry.format;
    }
    return IMAGEFORMAT_Unknown;
}

} // namespace qm
