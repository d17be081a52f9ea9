#pragma once
// Photo metadata: the record of one photo's EXIF and XMP values as the program uses them (size,
// orientation, capture time, exposure values, user comment, rating) and the table of the four text
// fields it writes into photos. An exif_t owns its texts and its property list; it belongs to one
// thread at a time. A zero-initialised record must be set up with exif_init.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

struct stringarray_t;

// One recognised property as read from a file: its field index (0 exif:PixelXDimension ...
// 9 xmp:Rating), its path and its raw value. Both texts are owned by the record holding it.
struct exifproperty_t {
    u8 field = 0;
    string_t path{};
    string_t value{};
};

struct exif_t {
    bool valid = false; // true after a successful read, or when filled from camera values
    array_t<exifproperty_t> properties{};
    u32 width = 0;
    u32 height = 0;
    Orientation orientation = ORIENTATION_Count; // ORIENTATION_Count: not in the file
    string_t date_time{};                        // as stored in the file
    string_t aperture{};                         // "2.8", "4"
    string_t shutter_speed{};                    // "1/250", "2"
    string_t iso{};                              // digits only
    string_t focal_length{};                     // "35", "5.6"
    string_t user_comment{};
    u32 rating = 0; // 0 to 5
};

// ---- life cycle ----

// Empty: not valid, no properties, 0 × 0, orientation not known, empty texts, rating 0.
void exif_init(exif_t& obj);
// Releases the texts and the property list.
void exif_term(exif_t& obj);
// Back to the empty record of exif_init (blocks are released).
void exif_clear(exif_t& obj);

// ---- the engine ----

// Starts the metadata engine (exiv2) for the whole process, once, from any thread; the image
// context's open calls it. A failure logs "failed to initialise XMP" (Error, Image); metadata calls
// then fail and report their own errors.
void exif_engine_start();

// ---- reading ----

// Reads the metadata of a photo file held in memory (JPEG, PNG, TIFF, DNG and other raw files,
// CR3, ...): opens this thread's image context and runs exif_read_xmp. The record is cleared first;
// an empty buffer fails; valid is the result.
bool exif_read(exif_t& obj, const buffer_t& bytes);
// The read itself, on a started engine. The file's native EXIF gives the paths of the property
// table ("exif:FNumber" as rational text such as "28/10", "exif:DateTimeOriginal" with its
// sub-seconds as "2024-05-01T10:20:30.12", the first ISO value as "exif:ISOSpeedRatings[1]", the
// decoded user comment, blank when only zeros or spaces); then its XMP properties give the paths
// EXIF did not ("exif:X", the first item of an array as "[1]", a language alternative's
// "x-default" text, "xmp:Rating"). Each goes through exif_set_field in that order. Bytes of no known
// format give false without a log line; a file without any metadata gives false; a damaged file or
// a value exif_set_field refuses logs "failed to parse XMP data" (Error, Image) and gives false,
// keeping the fields stored before it. Never throws.
bool exif_read_xmp(exif_t& obj, const buffer_t& bytes);

// Stores one recognised property (field index 0-9 of the table: 0 exif:PixelXDimension,
// 1 exif:PixelYDimension, 2 tiff:Orientation, 3 exif:DateTimeOriginal, 4 exif:FNumber,
// 5 exif:ExposureTime, 6 exif:ISOSpeedRatings[1], 7 exif:FocalLength, 8 exif:UserComment,
// 9 xmp:Rating) and appends {index, path, value} to the property list. Normalised: the sizes as
// unsigned 32-bit decimals (anything else fails: false, nothing stored); the orientation from its
// EXIF value (1-8, anything else not known); aperture and focal length "%u" within 0.09 of a whole
// number, else "%.1f"; exposure time as exif_format_shutter_speed writes it; a value that is not a
// positive rational fitting 32 bits is kept as its text with everything but digits and "." removed;
// ISO with every non-digit removed; rating 0-5 (clamped; not a number gives 0). False also for an
// index of 10 or more (asserted) and when memory runs out.
bool exif_set_field(exif_t& obj, u32 field, const string_t& path, const string_t& value);

// Parses "28/10", "2.8", "1/250", "10/0": decimal digits, an optional "." and fraction, then an
// optional "/" and a denominator of the same form; reading stops at the first other character. A
// denominator of 0 gives 0. True when the result is positive (and finite).
bool exif_parse_rational(const string_t& text, f64& out);

// Fills the record from a camera file's own values (the raw reader): clears it, sets it valid and
// stores the size and orientation as given, the capture time (seconds since 1970; 0 = not known)
// as local time "%04d%02d%02d %02d:%02d:%02d.%03d", aperture and focal length as "%u" when within
// 0.09 of a whole number and "%.1f" otherwise, the shutter time through exif_format_shutter_speed
// and the ISO speed as "%u" of its whole part. A value that is negative, not finite or beyond
// 32 bits stores an empty text, as do a capture time of 0 and a shutter time of 0 (not known).
void exif_set_values(exif_t& obj, u32 width, u32 height, Orientation orientation, s64 capture_time,
                     f64 aperture, f64 shutter_time, f64 iso, f64 focal_length);

// Sets text to a shutter time in seconds as photographers write it: "1/250", "1/1.6", "2", "2.5".
// Times below one second are read to 1/100000000 s (rounded, so a time stored as a float still
// reads "1/3200"); the fraction is reduced and shown as "1/n", or "1/%.1f" when n is not within
// 0.01 of a whole number. A time that is 0, shorter than that resolution, negative, not finite or
// beyond 32 bits of seconds gives an empty text.
void exif_format_shutter_speed(string_t& text, f64 seconds);

// ---- queries ----

inline bool exif_is_valid(const exif_t& obj) {
    return obj.valid;
}
inline Orientation exif_orientation(const exif_t& obj) {
    return obj.orientation;
}
inline const string_t& exif_date_time(const exif_t& obj) {
    return obj.date_time;
}
inline const string_t& exif_aperture(const exif_t& obj) {
    return obj.aperture;
}
inline const string_t& exif_shutter_speed(const exif_t& obj) {
    return obj.shutter_speed;
}
inline const string_t& exif_iso(const exif_t& obj) {
    return obj.iso;
}
inline const string_t& exif_focal_length(const exif_t& obj) {
    return obj.focal_length;
}
inline u32 exif_rating(const exif_t& obj) {
    return obj.rating;
}

// ---- the written fields ----
// The four text fields written into photos, in this order: 0 "UserComment", 1 "ImageDescription",
// 2 "Copyright", 3 "Artist". The options name their metadata mappings after them.

// 4.
u32 exif_field_count();
// The field's name; an index of 4 or more is reported through the assertion handler and gives the
// empty string.
const string_t& exif_field_name(u32 index);

// The EXIF orientation value (1 to 8) written for an orientation (orientation_to_exif).
u32 exif_orientation_code(Orientation orientation);

// ---- writing ----
// A file takes metadata only in a format the engine can write (JPEG, PNG, TIFF, ...; not CR3): the
// others give false with their bytes untouched and no Error line. On every failure the caller's
// bytes stay as they were; on success they hold the new file.

// Writes the four texts (in field order; an empty text leaves its field alone) into the file's
// EXIF and XMP: UserComment into Exif.Photo.UserComment (Unicode when not ASCII) and exif:UserComment,
// ImageDescription into Exif.Image.ImageDescription and dc:description (both "x-default"),
// Copyright into Exif.Image.Copyright and tiff:Copyright, Artist into Exif.Image.Artist and as the
// only item of dc:creator. Logs "photo metadata written (%s): %s" per field. Not exactly four texts:
// asserted, false. All four empty: true without opening the file. Otherwise opens this thread's
// image context and runs exif_write_fields_xmp.
bool exif_write_fields(buffer_t& bytes, const stringarray_t& texts);
// The write itself, on a started engine. An engine error logs "failed to modify XMP data".
bool exif_write_fields_xmp(buffer_t& bytes, const stringarray_t& texts);
// Sets xmp:Rating to the rating ("%u"). An engine error logs "failed to write rating to XMP data".
bool exif_write_rating_xmp(buffer_t& bytes, u32 rating);
// Loads the photo, writes the rating and saves it back through a temporary file, so a failure
// keeps the old file whole. Failures log "failed to load photo for rating update: %s", "failed to
// write rating to photo metadata: %s" and "failed to save photo after rating update: %s"
// (Warning, Image, the path); success logs "rating written to photo metadata: %u %s" (Info).
bool exif_write_rating_file(const string_t& path, u32 rating);

} // namespace qm
