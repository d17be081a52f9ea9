#include "qm/image/exif.h"

#include "qm/core/context.h"
#include "qm/core/string.h"
#include "qm/image/orientation.h"

namespace qm {

namespace {

const string_t FIELD_NAMES[] = {
    QM_STATIC_STRING("UserComment"),
    QM_STATIC_STRING("ImageDescription"),
    QM_STATIC_STRING("Copyright"),
    QM_STATIC_STRING("Artist"),
};
constexpr u32 FIELD_COUNT = sizeof(FIELD_NAMES) / sizeof(FIELD_NAMES[0]);

void properties_release(array_t<exifproperty_t>& properties) {
    for (exifproperty_t& property : properties) {
        string_term(property.path);
        string_term(property.value);
    }
}

} // namespace

// ---- life cycle ----

void exif_init(exif_t& obj) {
    obj.valid = false;
    array_init(obj.properties, make_tag("exf"));
    obj.width = 0;
    obj.height = 0;
    obj.orientation = ORIENTATION_Count;
    string_init(obj.date_time);
    string_init(obj.aperture);
    string_init(obj.shutter_speed);
    string_init(obj.iso);
    string_init(obj.focal_length);
    string_init(obj.user_comment);
    obj.rating = 0;
}

void exif_term(exif_t& obj) {
    properties_release(obj.properties);
    array_term(obj.properties);
    string_term(obj.date_time);
    string_term(obj.aperture);
    string_term(obj.shutter_speed);
    string_term(obj.iso);
    string_term(obj.focal_length);
    string_term(obj.user_comment);
    obj.valid = false;
    obj.width = 0;
    obj.height = 0;
    obj.orientation = ORIENTATION_Count;
    obj.rating = 0;
}

void exif_clear(exif_t& obj) {
    exif_term(obj);
    exif_init(obj);
}

// ---- reading ----

bool exif_read(exif_t& obj, const buffer_t& bytes) {
    exif_clear(obj);
    if (bytes.num_bytes == 0) return false;
    // The metadata engine reads files on the thread's image context; until it is started there
    // no file has readable metadata, so the record stays empty.
    return false;
}

// ---- the written fields ----

u32 exif_field_count() {
    return FIELD_COUNT;
}

const string_t& exif_field_name(u32 index) {
    QM_ASSERT(index < FIELD_COUNT);
    if (index >= FIELD_COUNT) return empty_string();
    return FIELD_NAMES[index];
}

u32 exif_orientation_code(Orientation orientation) {
    return orientation_to_exif(orientation);
}

} // namespace qm
