#pragma once
// Recognising an image file's format, by its first bytes or by its file extension. Pure functions:
// any thread, no state, no log lines.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

// JPEG (FF D8), PNG (its 8-byte signature), TIFF ("II" 2A 00 or "MM" 00 2A, in a buffer of at
// least 8 bytes) or TGA (a whole 18-byte header whose fields agree: colour map type 0 or 1; image
// type 1, 2, 3, 9, 10 or 11, types 1 and 9 only with a colour map; without a map its fields are
// zero, with one its length is not zero and its entries have 15, 16, 24 or 32 bits; width and
// height not zero; 8, 15, 16, 24 or 32 bits per pixel); Unknown for anything else. Raw camera files
// are not recognised here.
ImageFormat image_detect_format(const buffer_t& bytes);

// The format of an extension given with its dot (".jpg"), compared whole and ignoring ASCII case:
// ".NEF", ".CR2", ".CR1", ".CRW", ".RAW", ".DNG" are Raw; ".JPG", ".JPEG" JPEG; ".PNG" PNG; ".TIF",
// ".TIFF" TIFF; ".TGA", ".TARGA" TGA. Anything else, a whole file name and the empty text give
// Unknown.
ImageFormat imageformat_from_extension(const string_t& extension);

} // namespace qm
