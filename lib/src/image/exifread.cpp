// Reading a photo's metadata through the engine: its native EXIF first, then its XMP for what EXIF
// did not give, both as (path, value) pairs of the property table.

#include "exifengine.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/image/exif.h"

#include <cstring>
#include <exception>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm {

namespace {

// The recognised paths, by field index.
const char* const PATHS[] = {
    "exif:PixelXDimension", "exif:PixelYDimension", "tiff:Orientation",        "exif:DateTimeOriginal",
    "exif:FNumber",         "exif:ExposureTime",    "exif:ISOSpeedRatings[1]", "exif:FocalLength",
    "exif:UserComment",     "xmp:Rating",
};
constexpr u32 PATH_COUNT = sizeof(PATHS) / sizeof(PATHS[0]);

// The native EXIF key of each path (the rating has none).
const char* const EXIF_KEYS[] = {
    "Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension",
    "Exif.Image.Orientation",     "Exif.Photo.DateTimeOriginal",
    "Exif.Photo.FNumber",         "Exif.Photo.ExposureTime",
    "Exif.Photo.ISOSpeedRatings", "Exif.Photo.FocalLength",
    "Exif.Photo.UserComment",     nullptr,
};

// Raised inside the read when exif_set_field refuses a value.
struct RefusedValue {};

struct Reader {
    exif_t& obj;
    bool given[PATH_COUNT] = {};

    void set(u32 field, const std::string& value) {
        if (given[field]) return;
        String path(PATHS[field]);
        String text;
        // Whatever bytes the file holds, the record keeps valid UTF-8.
        if (!string_copy_stdstring(text, value)) throw std::bad_alloc();
        if (!exif_set_field(obj, field, path, text)) throw RefusedValue();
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

void read_exif(Reader& reader, const Exiv2::ExifData& exif) {
    for (u32 field = 0; field < PATH_COUNT; field++) {
        if (!EXIF_KEYS[field]) continue;
        const auto found = exif.findKey(Exiv2::ExifKey(EXIF_KEYS[field]));
        if (found == exif.end() || found->count() == 0) continue;
        switch (field) {
        case 3: {
            const auto subsec = exif.findKey(Exiv2::ExifKey("Exif.Photo.SubSecTimeOriginal"));
            reader.set(field, xmp_date(found->toString(), subsec != exif.end() ? subsec->toString() : ""));
            break;
        }
        case 6:
            reader.set(field, found->toString(0));
            break;
        case 8: {
            const std::string comment = decoded_comment(*found);
            if (!comment.empty()) reader.set(field, comment);
            break;
        }
        default:
            reader.set(field, found->toString());
            break;
        }
    }
}

// The property's path as the XMP toolkit gives it ("exif:FNumber", "exif:ISOSpeedRatings[1]") and
// its value (the first item of an array, the "x-default" text of a language alternative).
void read_xmp(Reader& reader, const Exiv2::XmpData& xmp) {
    for (const Exiv2::Xmpdatum& datum : xmp) {
        const std::string path = datum.groupName() + ":" + datum.tagName();
        const Exiv2::TypeId type = datum.typeId();
        std::string value;
        std::string item_path = path;
        if (type == Exiv2::xmpSeq || type == Exiv2::xmpBag || type == Exiv2::xmpAlt) {
            if (datum.count() == 0) continue;
            item_path += "[1]";
            value = datum.toString(0);
        } else if (type == Exiv2::langAlt) {
            const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&datum.value());
            if (!alt) continue;
            const auto found = alt->value_.find("x-default");
            if (found == alt->value_.end()) continue;
            value = found->second;
        } else {
            value = datum.toString();
        }
        for (u32 field = 0; field < PATH_COUNT; field++) {
            if (item_path == PATHS[field]) {
                reader.set(field, value);
                break;
            }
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
        image->readMetadata();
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
