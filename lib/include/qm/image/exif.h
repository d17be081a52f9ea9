#pragma once
// Photo metadata: the record of one photo's EXIF and XMP values as the program uses them (size,
// orientation, capture time, exposure values, user comment, rating) and the table of the four text
// fields it writes into photos. An exif_t owns its texts and its property list; it belongs to one
// thread at a time. A zero-initialised record must be set up with exif_init.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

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

// ---- reading ----

// Reads the metadata of a photo file held in memory. The record is cleared first; an empty buffer
// fails. Files whose metadata cannot be read leave the record empty (not valid) and give false.
bool exif_read(exif_t& obj, const buffer_t& bytes);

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

} // namespace qm
