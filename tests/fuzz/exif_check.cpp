// The EXIF target: the metadata of a photo file held in memory (JPEG APP1, TIFF, PNG, raw files,
// through exiv2 and the program's memory I/O), read as the decode path reads its orientation.
// Contract: the result is the record's valid flag; every field read back is one the table knows,
// with the orientation, the rating and every text within their stated forms; exiv2's process-wide
// table of registered XMP namespaces holds after the read what it held before (a photo's
// namespaces never stay for the next read, and the table never grows with the photos read).

#include "fuzz/fuzz_targets.h"

#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/image/exif.h"

#include <cstring>
#include <map>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

namespace qm::test {

namespace {

bool only(const string_t& text, const char* allowed) {
    for (u64 i = 0; i < string_length(text); ++i)
        if (!std::strchr(allowed, string_cstr(text)[i])) return false;
    return true;
}

bool is_terminated(const string_t& text) {
    return string_cstr(text)[string_length(text)] == 0;
}

// The registered namespaces: URI to prefix.
std::map<std::string, std::string> registered_namespaces() {
    std::map<std::string, std::string> out;
    for (const auto& [uri, info] : Exiv2::XmpProperties::nsRegistry_)
        out[uri] = info.prefix_ ? info.prefix_ : "";
    return out;
}

} // namespace

bool fuzz_exif(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    buffer_t bytes{};
    buffer_init_reference(bytes, data, size);
    exif_t exif{};
    exif_init(exif);

    const std::map<std::string, std::string> namespaces = registered_namespaces();
    const bool read = exif_read(exif, bytes);
    check.expect(registered_namespaces() == namespaces, "the read left XMP namespaces registered");
    check.expect(read == exif_is_valid(exif), "the result is not the record's valid flag");
    const Orientation orientation = exif_orientation(exif);
    check.expect(orientation <= ORIENTATION_Count, "the orientation is outside its enumeration");
    check.expect(exif_rating(exif) <= 5, "the rating is above 5");
    for (const exifproperty_t& property : exif.properties) {
        check.expect(property.field < 10, "a property has a field index outside the table");
        check.expect(is_terminated(property.path) && is_terminated(property.value),
                     "a property text is not terminated");
    }
    const string_t* texts[] = {&exif_date_time(exif),     &exif_aperture(exif), &exif_shutter_speed(exif),
                               &exif_iso(exif),           &exif_focal_length(exif), &exif.user_comment};
    for (const string_t* text : texts)
        check.expect(is_terminated(*text), "a field text is not terminated");
    check.expect(only(exif_iso(exif), "0123456789"), "the ISO holds more than digits");
    check.expect(only(exif_aperture(exif), "0123456789."), "the aperture holds more than a number");
    check.expect(only(exif_focal_length(exif), "0123456789."), "the focal length holds more than a number");
    check.expect(only(exif_shutter_speed(exif), "0123456789./"), "the shutter speed holds more than a time");

    exif_term(exif);
    buffer_term(bytes);
    return check.ok();
}

} // namespace qm::test
