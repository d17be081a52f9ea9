// Reading a photo's metadata through the engine: its native EXIF first, then its XMP for what EXIF
// did not give, both as (path, value) pairs of the property table.

#include "exifengine.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/image/exif.h"

#include <cstdio>
#include <cstring>
#include <exception>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm {

namespace {

// The recognised paths, by field index.
const string_t PATHS[] = {
    QM_STATIC_STRING("exif:PixelXDimension"),
    QM_STATIC_STRING("exif:PixelYDimension"),
    QM_STATIC_STRING("tiff:Orientation"),
    QM_STATIC_STRING("exif:DateTimeOriginal"),
    QM_STATIC_STRING("exif:FNumber"),
    QM_STATIC_STRING("exif:ExposureTime"),
    QM_STATIC_STRING("exif:ISOSpeedRatings[1]"),
    QM_STATIC_STRING("exif:FocalLength"),
    QM_STATIC_STRING("exif:UserComment"),
    QM_STATIC_STRING("xmp:Rating"),
};
constexpr u32 PATH_COUNT = sizeof(PATHS) / sizeof(PATHS[0]);

// The native EXIF tag of each path: Orientation in IFD0, the others in the EXIF IFD (0: the rating,
// which EXIF does not give).
constexpr u16 TAG_Orientation = 0x0112;
constexpr u16 TAG_SubSecTimeOriginal = 0x9291;
const u16 EXIF_TAGS[] = {0xA002, 0xA003, TAG_Orientation, 0x9003, 0x829D, 0x829A, 0x8827, 0x920A, 0x9286, 0};

// Raised inside the read when exif_set_field refuses a value.
struct RefusedValue {};

struct Reader {
    exif_t& obj;
    bool given[PATH_COUNT] = {};

    void set(u32 field, const std::string& value) {
        if (given[field]) return;
        String text;
        // Whatever bytes the file holds, the record keeps valid UTF-8.
        if (!string_copy_stdstring(text, value)) throw std::bad_alloc();
        if (!exif_set_field(obj, field, PATHS[field], text)) throw RefusedValue();
        given[field] = true;
    }
};

// "2024:05:01 10:20:30" with sub-seconds "12" as "2024-05-01T10:20:30.12"; other texts as they are.
std::string xmp_date(std::string date, const std::string& subseconds) {
    if (date.size() >= 19 && date[4] == ':' && date[7] == ':' && date[10] == ' ') {
        date[4] = '-';
        date[7] = '-';
        date[10] = 'T';
    }
    std::string digits;
    for (char c : subseconds) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (!digits.empty()) date += "." + digits;
    return date;
}

// The user comment without its charset, and empty when it holds only zeros and spaces (cameras
// write such blank comments).
std::string decoded_comment(const Exiv2::Exifdatum& datum) {
    std::string text;
    const auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&datum.value());
    if (comment) {
        text = comment->comment();
    } else {
        text = datum.toString();
    }
    while (!text.empty() && (text.back() == '\0' || text.back() == ' '))
        text.pop_back();
    if (text.find_first_not_of(std::string(" \0", 2)) == std::string::npos) text.clear();
    // A comment cut at a zero byte ends there.
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

// The value as exiv2 prints it ("28/10", "400", the text), without its text streams for the common
// single values; index 0 takes the first of several.
std::string value_text(const Exiv2::Exifdatum& datum, bool first_only) {
    const Exiv2::Value& value = datum.value();
    const long count = value.count();
    char text[48];
    if (count == 1 || (first_only && count > 1)) {
        switch (value.typeId()) {
        case Exiv2::unsignedRational:
            if (const auto* r = dynamic_cast<const Exiv2::URationalValue*>(&value)) {
                std::snprintf(text, sizeof(text), "%u/%u", r->value_[0].first, r->value_[0].second);
                return text;
            }
            break;
        case Exiv2::signedRational:
            if (const auto* r = dynamic_cast<const Exiv2::RationalValue*>(&value)) {
                std::snprintf(text, sizeof(text), "%d/%d", r->value_[0].first, r->value_[0].second);
                return text;
            }
            break;
        case Exiv2::unsignedByte:
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong:
        case Exiv2::signedShort:
        case Exiv2::signedLong:
            std::snprintf(text, sizeof(text), "%ld", value.toLong(0));
            return text;
        default:
            break;
        }
    }
    if (value.typeId() == Exiv2::asciiString) {
        std::string raw(size_t(value.size()), '\0');
        value.copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
        const size_t end = raw.find('\0');
        if (end != std::string::npos) raw.resize(end);
        return raw;
    }
    return first_only ? datum.toString(0) : datum.toString();
}

void read_exif(Reader& reader, const Exiv2::ExifData& exif) {
    // One pass over the entries (the first of a tag counts), then the fields in table order.
    const Exiv2::Exifdatum* found[PATH_COUNT] = {};
    const Exiv2::Exifdatum* subseconds = nullptr;
    for (const Exiv2::Exifdatum& datum : exif) {
        const u16 tag = datum.tag();
        const char* ifd = datum.ifdName();
        if (!ifd) continue;
        if (tag == TAG_Orientation) {
            if (std::strcmp(ifd, "IFD0") == 0 && !found[2]) found[2] = &datum;
            continue;
        }
        if (std::strcmp(ifd, "Exif") != 0) continue;
        if (tag == TAG_SubSecTimeOriginal) {
            if (!subseconds) subseconds = &datum;
            continue;
        }
        for (u32 field = 0; field < PATH_COUNT; field++) {
            if (EXIF_TAGS[field] == tag && field != 2) {
                if (!found[field]) found[field] = &datum;
                break;
            }
        }
    }
    for (u32 field = 0; field < PATH_COUNT; field++) {
        const Exiv2::Exifdatum* datum = found[field];
        if (!datum || datum->count() == 0) continue;
        switch (field) {
        case 3:
            reader.set(field,
                       xmp_date(value_text(*datum, false), subseconds ? value_text(*subseconds, false) : ""));
            break;
        case 6:
            reader.set(field, value_text(*datum, true));
            break;
        case 8: {
            const std::string comment = decoded_comment(*datum);
            if (!comment.empty()) reader.set(field, comment);
            break;
        }
        default:
            reader.set(field, value_text(*datum, false));
            break;
        }
    }
}

// The property's path as the XMP toolkit gives it ("exif:FNumber", "exif:ISOSpeedRatings[1]") and
// its value (the first item of an array, the "x-default" text of a language alternative).
void read_xmp(Reader& reader, const Exiv2::XmpData& xmp) {
    for (const Exiv2::Xmpdatum& datum : xmp) {
        // Only the three schemas of the table; the value is made only for a recognised path.
        std::string path = datum.groupName();
        if (path != "exif" && path != "tiff" && path != "xmp") continue;
        path += ':';
        path += datum.tagName();
        const Exiv2::TypeId type = datum.typeId();
        const bool array = type == Exiv2::xmpSeq || type == Exiv2::xmpBag || type == Exiv2::xmpAlt;
        if (array) path += "[1]";
        u32 field = 0;
        while (field < PATH_COUNT && !(path.size() == PATHS[field].length && path == PATHS[field].cstr))
            field++;
        if (field == PATH_COUNT || reader.given[field]) continue;
        const Exiv2::Value& value = datum.value();
        if (array) {
            const auto* items = dynamic_cast<const Exiv2::XmpArrayValue*>(&value);
            if (items && items->count() > 0) reader.set(field, items->toString(0));
        } else if (type == Exiv2::langAlt) {
            const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&value);
            if (!alt) continue;
            const auto found = alt->value_.find("x-default");
            if (found != alt->value_.end()) reader.set(field, found->second);
        } else if (const auto* text = dynamic_cast<const Exiv2::XmpTextValue*>(&value)) {
            reader.set(field, text->value_);
        } else {
            reader.set(field, datum.toString());
        }
    }
}

} // namespace

bool exif_read_xmp(exif_t& obj, const buffer_t& bytes) {
    if (buffer_is_empty(bytes)) return false;
    exif_engine_start();
    try {
        XmpMemoryIO io(bytes);
        Exiv2::Image::AutoPtr image = exif_engine_open(io);
        if (!image.get()) return false;
        exif_engine_read(*image);
        if (image->exifData().empty() && image->xmpData().empty()) return false;
        Reader reader{obj};
        read_exif(reader, image->exifData());
        read_xmp(reader, image->xmpData());
        return true;
    } catch (const RefusedValue&) {
    } catch (const Exiv2::AnyError& e) {
        exif_engine_report(e);
    } catch (const std::exception& e) {
        exif_engine_report(e);
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to parse XMP data");
    return false;
}

} // namespace qm
