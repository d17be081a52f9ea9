/*
 * Checks the two ways an image format is found: image_detect_format from the leading bytes of a
 * buffer, and imageformat_from_extension from a file extension. Tables of labelled inputs go
 * through one call and the returned enum value is compared, so a new rule is covered by adding a
 * row. The byte tests build their TGA headers with a small helper, because TGA has no leading
 * signature and has to be recognised by whether its header fields agree. Input that fits no rule
 * is expected to give IMAGEFORMAT_Unknown, with no separate error.
 */
#include "qm/image/imageformat.h"

#include "qm/core/buffer.h"
#include "qm/core/string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;

TEST(ImageFormatTest, DetectsFormatFromFirstBytes) {
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        ImageFormat format;
    };
    const std::vector<u8> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // An 18-byte TGA header of 640 x 480 pixels: colour map type, image type, the five bytes of the
    // colour map field (origin, length, entry size), pixel depth.
    const auto tga = [](u8 map_type, u8 image_type, std::vector<u8> map, u8 depth, u16 width = 640,
                        u16 height = 480) {
        // The leading 0 is the length of the image ID. The three parts add up to 3 + 5 + 10 = 18
        // bytes, and width and height are stored low byte first, so 640 becomes 0x80, 0x02.
        std::vector<u8> header = {0, map_type, image_type};
        // An empty argument grows to five zero bytes, the field of an image without a colour map.
        // In {0, 0, 0, 1, 24} the length is the pair 0, 1, low byte first: 256 entries of 24 bits.
        map.resize(5);
        header.insert(header.end(), map.begin(), map.end());
        const std::vector<u8> rest = {
            0, 0, 0, 0, u8(width), u8(width >> 8), u8(height), u8(height >> 8), depth, 0x20};
        header.insert(header.end(), rest.begin(), rest.end());
        return header;
    };
    const std::vector<u8> tga_header = tga(0, 2, {}, 24);
    // The standard luminance DC table that most JPEGs carry (DHT segment).
    const std::vector<u8> dc_table = {0xFF, 0xC4, 0x00, 0x1F, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01,
                                      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                      0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    // The accepted TGA rows cover image types 1 to 3 and 9 to 11; types 4, 8 and 12 lie just
    // outside these runs. A refused row such as width 0 differs from an accepted one in a single
    // field, so its failure points to the broken rule.
    const Case cases[] = {
        {"empty", {}, IMAGEFORMAT_Unknown},
        {"one byte of JPEG", {0xFF}, IMAGEFORMAT_Unknown},
        {"two bytes of JPEG", {0xFF, 0xD8}, IMAGEFORMAT_JPEG},
        {"JPEG with more", {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 0, 0, 0}, IMAGEFORMAT_JPEG},
        {"PNG signature", png, IMAGEFORMAT_PNG},
        {"7-byte PNG prefix", {png.begin(), png.begin() + 7}, IMAGEFORMAT_Unknown},
        {"PNG with one wrong byte", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}, IMAGEFORMAT_Unknown},
        {"TIFF little-endian, 8 bytes", {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0}, IMAGEFORMAT_TIFF},
        {"TIFF big-endian, 8 bytes", {'M', 'M', 0x00, 0x2A, 0, 0, 0, 8}, IMAGEFORMAT_TIFF},
        {"TIFF little-endian, 6 bytes", {'I', 'I', 0x2A, 0x00, 8, 0}, IMAGEFORMAT_Unknown},
        {"TIFF wrong magic", {'I', 'I', 0x2B, 0x00, 8, 0, 0, 0}, IMAGEFORMAT_Unknown},
        {"TGA true colour without a map", tga(0, 2, {}, 24), IMAGEFORMAT_TGA},
        {"TGA true colour with alpha", tga(0, 2, {}, 32), IMAGEFORMAT_TGA},
        {"TGA colour-mapped", tga(1, 1, {0, 0, 0, 1, 24}, 8), IMAGEFORMAT_TGA},
        {"TGA grey", tga(0, 3, {}, 8), IMAGEFORMAT_TGA},
        {"TGA run-length true colour", tga(0, 10, {}, 24), IMAGEFORMAT_TGA},
        {"TGA run-length colour-mapped", tga(1, 9, {0, 0, 0, 1, 16}, 8), IMAGEFORMAT_TGA},
        {"TGA run-length grey", tga(0, 11, {}, 8), IMAGEFORMAT_TGA},
        {"TGA true colour with a colour map", tga(1, 2, {0, 0, 0, 1, 24}, 24), IMAGEFORMAT_TGA},
        {"TGA type 4", tga(0, 4, {}, 24), IMAGEFORMAT_Unknown},
        {"TGA type 8", tga(0, 8, {}, 24), IMAGEFORMAT_Unknown},
        {"TGA type 12", tga(0, 12, {}, 24), IMAGEFORMAT_Unknown},
        {"TGA colour map type 2", tga(2, 2, {0, 0, 0, 1, 24}, 24), IMAGEFORMAT_Unknown},
        {"TGA colour-mapped without a map", tga(0, 1, {}, 8), IMAGEFORMAT_Unknown},
        {"TGA true colour with a non-zero map field", tga(0, 2, {0, 0, 1, 0, 0}, 24), IMAGEFORMAT_Unknown},
        {"TGA map of no entries", tga(1, 1, {0, 0, 0, 0, 24}, 8), IMAGEFORMAT_Unknown},
        {"TGA map entries of 8 bits", tga(1, 1, {0, 0, 0, 1, 8}, 8), IMAGEFORMAT_Unknown},
        {"TGA width 0", tga(0, 2, {}, 24, 0, 480), IMAGEFORMAT_Unknown},
        {"TGA height 0", tga(0, 2, {}, 24, 640, 0), IMAGEFORMAT_Unknown},
        {"TGA 12 bits per pixel", tga(0, 2, {}, 12), IMAGEFORMAT_Unknown},
        {"TGA header cut to 17 bytes", {tga_header.begin(), tga_header.end() - 1}, IMAGEFORMAT_Unknown},
        {"four bytes of the former TGA rule", {0, 1, 2, 0}, IMAGEFORMAT_Unknown},
        {"luminance DC table from its count of 3-bit codes",
         {dc_table.begin() + 7, dc_table.end()},
         IMAGEFORMAT_Unknown},
        {"luminance DC table from its count of 4-bit codes",
         {dc_table.begin() + 8, dc_table.end()},
         IMAGEFORMAT_Unknown},
        {"text", {'h', 'e', 'l', 'l', 'o'}, IMAGEFORMAT_Unknown},
    };
    for (const Case& c : cases) {
        buffer_t b;
        buffer_init_reference(b, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(image_detect_format(b), c.format) << c.what;
    }
    // A live-view search tries a decode at every position with a known format: no position inside
    // the table is one.
    for (size_t i = 2; i < dc_table.size(); i++) {
        // The suffix from byte 7 begins 5, 1, 1: read as a TGA header it has colour map type 1 and
        // image type 1, both acceptable. It is refused only because later fields are checked too,
        // here a map entry size of 0.
        buffer_t b;
        buffer_init_reference(b, dc_table.data() + i, dc_table.size() - i);
        EXPECT_EQ(image_detect_format(b), IMAGEFORMAT_Unknown) << "DC table from byte " << i;
    }
}

TEST(ImageFormatTest, MapsWholeExtensionIgnoringCase) {
    struct Case {
        const char* extension;
        ImageFormat format;
    };
    // The argument is the bare extension with its dot, so "jpg" and "photo.jpg" are both unknown.
    // ".jp" and ".jpgx" catch a comparison that accepts a prefix in either direction.
    const Case cases[] = {
        {"", IMAGEFORMAT_Unknown},    {".NEF", IMAGEFORMAT_Raw},          {".cr2", IMAGEFORMAT_Raw},
        {".Cr1", IMAGEFORMAT_Raw},    {".crw", IMAGEFORMAT_Raw},          {".raw", IMAGEFORMAT_Raw},
        {".dng", IMAGEFORMAT_Raw},    {".JPG", IMAGEFORMAT_JPEG},         {".jpeg", IMAGEFORMAT_JPEG},
        {".Jpg", IMAGEFORMAT_JPEG},   {".png", IMAGEFORMAT_PNG},          {".tif", IMAGEFORMAT_TIFF},
        {".TIFF", IMAGEFORMAT_TIFF},  {".tga", IMAGEFORMAT_TGA},          {".Targa", IMAGEFORMAT_TGA},
        {"jpg", IMAGEFORMAT_Unknown}, {"photo.jpg", IMAGEFORMAT_Unknown}, {".jpgx", IMAGEFORMAT_Unknown},
        {".jp", IMAGEFORMAT_Unknown}, {".CR3", IMAGEFORMAT_Unknown},      {".arw", IMAGEFORMAT_Unknown},
        {".", IMAGEFORMAT_Unknown},   {".targax", IMAGEFORMAT_Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imageformat_from_extension(string_make(c.extension)), c.format)
            << '"' << c.extension << '"';
}

TEST(ImageFormatTest, ExtensionWithEmbeddedZeroIsUnknown) {
    static const char text[] = ".jpg\0x";
    string_t s = string_make(text);
    // sizeof counts 7 bytes with the terminator, so the length becomes 6 and takes in the zero and
    // the x behind it. A comparison that stopped at the zero would see ".jpg" and answer JPEG.
    s.length = sizeof(text) - 1;
    EXPECT_EQ(imageformat_from_extension(s), IMAGEFORMAT_Unknown);
}
