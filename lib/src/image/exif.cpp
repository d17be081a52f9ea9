#include "qm/image/exif.h"

#include "qm/core/context.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/imagecontext.h"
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
    ImageContext image(true);
    obj.valid = exif_read_xmp(obj, bytes);
    return obj.valid;
}

// ---- one property ----

namespace {

bool is_digit(u32 c) {
    return c >= '0' && c <= '9';
}
bool is_not_digit(u32 c) {
    return !is_digit(c);
}
// Kept inside a rational: digits, spaces, "." and "/".
bool is_not_rational_char(u32 c) {
    return !(is_digit(c) || c == ' ' || c == '.' || c == '/');
}
bool is_not_digit_or_dot(u32 c) {
    return !(is_digit(c) || c == '.');
}
bool is_space(u32 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A decimal integer with an optional sign, surrounded by nothing but spaces. Values beyond 64 bits
// saturate (the callers clamp or refuse them).
bool parse_integer(const string_t& text, bool allow_sign, s64& out) {
    const char* p = text.cstr ? text.cstr : "";
    while (is_space(u8(*p)))
        p++;
    bool negative = false;
    if (allow_sign && (*p == '-' || *p == '+')) negative = *p++ == '-';
    if (!is_digit(u8(*p))) return false;
    u64 value = 0;
    bool saturated = false;
    for (; is_digit(u8(*p)); p++) {
        const u64 digit = u64(*p - '0');
        if (value > (u64(INT64_MAX) - digit) / 10) {
            saturated = true;
        } else {
            value = value * 10 + digit;
        }
    }
    while (is_space(u8(*p)))
        p++;
    if (*p != 0) return false;
    const s64 magnitude = saturated ? INT64_MAX : s64(value);
    out = negative ? -magnitude : magnitude;
    return true;
}

// Reads digits, an optional "." and fraction at p; advances p. False when no digit was read.
bool parse_decimal(const char*& p, f64& out) {
    f64 value = 0.0;
    bool any = false;
    for (; is_digit(u8(*p)); p++, any = true)
        value = value * 10.0 + f64(*p - '0');
    if (*p == '.') {
        p++;
        f64 scale = 0.1;
        for (; is_digit(u8(*p)); p++, any = true, scale *= 0.1)
            value += f64(*p - '0') * scale;
    }
    out = value;
    return any;
}

// The text of a value that is no positive rational: the value without anything but digits and
// ".".
bool store_cleaned(string_t& field, const string_t& value) {
    if (!string_copy(field, value)) return false;
    return string_remove_chars(field, is_not_digit_or_dot);
}

// Aperture, focal length (and the exposure time through shutter): trims non-digits from both ends,
// keeps digits, spaces, "." and "/", parses the rest as a rational.
bool clean_rational(const string_t& value, string_t& cleaned, f64& number) {
    if (!string_copy(cleaned, value) || !string_trim(cleaned, is_not_digit) ||
        !string_remove_chars(cleaned, is_not_rational_char)) {
        return false;
    }
    number = 0.0;
    // A number that is not finite or beyond 32 bits would be printed through an unchecked
    // conversion: it stays text.
    return exif_parse_rational(cleaned, number) && number <= 4294967295.0;
}

bool set_camera_number(string_t& field, const string_t& value) {
    String cleaned;
    f64 number = 0.0;
    if (!clean_rational(value, cleaned, number)) return store_cleaned(field, value);
    format_camera_number(field, number);
    return true;
}

bool set_exposure_time(string_t& field, const string_t& value) {
    String cleaned;
    f64 number = 0.0;
    if (!clean_rational(value, cleaned, number)) return store_cleaned(field, value);
    exif_format_shutter_speed(field, number);
    // A time shorter than the formatter's resolution has no photographer's text: kept as text.
    if (string_is_empty(field)) return store_cleaned(field, value);
    return true;
}

} // namespace

bool exif_parse_rational(const string_t& text, f64& out) {
    out = 0.0;
    const char* p = text.cstr ? text.cstr : "";
    f64 numerator = 0.0;
    parse_decimal(p, numerator);
    f64 result = numerator;
    if (*p == '/') {
        p++;
        f64 denominator = 0.0;
        parse_decimal(p, denominator);
        result = denominator > 0.0 ? numerator / denominator : 0.0;
    }
    if (!std::isfinite(result)) return false;
    out = result;
    return result > 0.0;
}

bool exif_set_field(exif_t& obj, u32 field, const string_t& path, const string_t& value) {
    QM_ASSERT(field < 10);
    if (field >= 10) return false;
    s64 number = 0;
    bool ok = true;
    switch (field) {
    case 0:
    case 1:
        if (!parse_integer(value, false, number) || number > s64(UINT32_MAX)) return false;
        (field == 0 ? obj.width : obj.height) = u32(number);
        break;
    case 2:
        obj.orientation = parse_integer(value, true, number) && number >= 1 && number <= 8
                              ? orientation_from_exif(u32(number))
                              : ORIENTATION_Count;
        break;
    case 3:
        ok = string_copy(obj.date_time, value);
        break;
    case 4:
        ok = set_camera_number(obj.aperture, value);
        break;
    case 5:
        ok = set_exposure_time(obj.shutter_speed, value);
        break;
    case 6:
        ok = string_copy(obj.iso, value) && string_remove_chars(obj.iso, is_not_digit);
        break;
    case 7:
        ok = set_camera_number(obj.focal_length, value);
        break;
    case 8:
        ok = string_copy(obj.user_comment, value);
        break;
    case 9:
        if (!parse_integer(value, true, number)) number = 0;
        obj.rating = number < 0 ? 0 : number > 5 ? 5 : u32(number);
        break;
    }
    if (!ok) return false;
    exifproperty_t property;
    string_init(property.path);
    string_init(property.value);
    property.field = u8(field);
    if (!string_copy(property.path, path) || !string_copy(property.value, value) ||
        !array_append(obj.properties, property)) {
        string_term(property.path);
        string_term(property.value);
        return false;
    }
    return true;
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
