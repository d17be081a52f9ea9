#include "qm/image/exif.h"

#include "qm/core/context.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/orientation.h"

#include <cmath>
#include <numeric>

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

// The resolution of shutter times below one second: 1/100000000 s.
constexpr u64 SHUTTER_UNITS = 100000000;
// The largest value a camera number may have to be written (it is printed as a 32-bit "%u").
constexpr f64 LARGEST_VALUE = 4294967295.0;

// True when v is a number that fits the 32-bit texts: finite, not negative, at most LARGEST_VALUE.
bool value_fits(f64 v) {
    return std::isfinite(v) && v >= 0.0 && v <= LARGEST_VALUE;
}

// An aperture or focal length: "%u" of the nearest whole number when v is within 0.09 of it,
// otherwise "%.1f". Values that do not fit give an empty text.
void format_camera_number(string_t& text, f64 v) {
    string_clear(text);
    if (!value_fits(v)) return;
    const f64 nearest = std::round(v);
    if (std::fabs(v - nearest) <= 0.09 && nearest <= LARGEST_VALUE) {
        string_append_format(text, "%u", u32(nearest));
    } else {
        string_append_format(text, "%.1f", v);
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

// ---- camera values ----

void exif_format_shutter_speed(string_t& text, f64 seconds) {
    string_clear(text);
    if (!value_fits(seconds) || seconds == 0.0) return;
    if (seconds >= 1.0) {
        format_camera_number(text, seconds);
        return;
    }
    // Rounded, not truncated: a time held as a float (1/3200 is 0.00031249999...) would otherwise
    // lose its last unit and read 1/3200.1.
    const u64 units = u64(std::llround(seconds * f64(SHUTTER_UNITS)));
    if (units == 0) return; // shorter than the resolution
    const u64 divisor = std::gcd(units, SHUTTER_UNITS);
    const u64 numerator = units / divisor;
    const u64 denominator = SHUTTER_UNITS / divisor;
    if (numerator == 1) {
        string_append_format(text, "1/%u", u32(denominator));
        return;
    }
    const f64 quotient = f64(denominator) / f64(numerator);
    const f64 nearest = std::round(quotient);
    if (std::fabs(quotient - nearest) <= 0.01) {
        string_append_format(text, "1/%u", u32(nearest));
    } else {
        string_append_format(text, "1/%.1f", quotient);
    }
}

void exif_set_values(exif_t& obj, u32 width, u32 height, Orientation orientation, s64 capture_time,
                     f64 aperture, f64 shutter_time, f64 iso, f64 focal_length) {
    exif_clear(obj);
    obj.valid = true;
    obj.width = width;
    obj.height = height;
    obj.orientation = orientation;
    if (capture_time != 0) {
        datetime_t moment;
        datetime_init(moment);
        datetime_set_time(moment, capture_time, TimeUnit::Seconds);
        if (datetime_is_valid(moment)) datetime_format(moment, obj.date_time);
        datetime_term(moment);
    }
    format_camera_number(obj.aperture, aperture);
    exif_format_shutter_speed(obj.shutter_speed, shutter_time);
    if (value_fits(iso)) string_append_format(obj.iso, "%u", u32(iso));
    format_camera_number(obj.focal_length, focal_length);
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
