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
        {"TGA colour-mapped", {0, 1, 1, 0}, IMAGEFORMAT_TGA},
        {"TGA true colour", {0, 1, 2, 0, 0, 0}, IMAGEFORMAT_TGA},
        {"TGA grey", {0, 1, 3, 0}, IMAGEFORMAT_TGA},
        {"TGA run-length 9", {0, 1, 9, 0}, IMAGEFORMAT_TGA},
        {"TGA run-length 10", {0, 1, 10, 0}, IMAGEFORMAT_TGA},
        {"TGA run-length 11", {0, 1, 11, 0}, IMAGEFORMAT_TGA},
        {"TGA type 4", {0, 1, 4, 0}, IMAGEFORMAT_Unknown},
        {"TGA type 8", {0, 1, 8, 0}, IMAGEFORMAT_Unknown},
        {"TGA type 12", {0, 1, 12, 0}, IMAGEFORMAT_Unknown},
        {"TGA header cut to 3 bytes", {0, 1, 2}, IMAGEFORMAT_Unknown},
        {"no colour map", {0, 0, 2, 0}, IMAGEFORMAT_Unknown},
        {"text", {'h', 'e', 'l', 'l', 'o'}, IMAGEFORMAT_Unknown},
    };
    for (const Case& c : cases) {
        buffer_t b;
        buffer_init_reference(b, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(image_detect_format(b), c.format) << c.what;
    }
}

TEST(ImageFormatTest, MapsWholeExtensionIgnoringCase) {
    struct Case {
        const char* extension;
        ImageFormat format;
    };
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
    s.length = sizeof(text) - 1;
    EXPECT_EQ(imageformat_from_extension(s), IMAGEFORMAT_Unknown);
}
