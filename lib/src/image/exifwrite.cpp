// Writing the four text fields and the rating into a photo held in memory through the engine.

#include "exifengine.h"
#include "qm/core/buffer.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/image/exif.h"
#include "qm/image/imagecontext.h"

#include <exception>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm {

namespace {

// The kind picks the XMP value type in write_xmp: a language alternative, plain text or an ordered
// array. In write_exif it matters only together with the UserComment key.
enum FieldKind { FIELDKIND_LocalizedText, FIELDKIND_Simple, FIELDKIND_OnlyItem };

// Ties one caller text to its two destinations. The table below is indexed by the text's position
// in the caller's array, so its length and order must follow exif_field_name; a swapped row would
// put a text under the wrong tag.
struct FieldWrite {
    const char* exif_key;
    const char* xmp_path; // "prefix:name"
    FieldKind kind;
};

// In the order of the written-field table (exif_field_name).
const FieldWrite FIELD_WRITES[] = {
    {"Exif.Photo.UserComment", "exif:UserComment", FIELDKIND_LocalizedText},
    {"Exif.Image.ImageDescription", "dc:description", FIELDKIND_LocalizedText},
    {"Exif.Image.Copyright", "tiff:Copyright", FIELDKIND_Simple},
    {"Exif.Image.Artist", "dc:creator", FIELDKIND_OnlyItem},
};

// The XMP schemas a path's prefix may name; the engine knows each by its namespace URI.
const char* const KNOWN_PREFIXES[] = {"exif", "tiff", "dc"};

// "Xmp.<prefix>.<name>" for a path whose prefix names a known schema; "" otherwise.
std::string xmp_key_of(const std::string& path) {
    // For "exif:UserComment" the colon is at 4, the prefix is "exif" and the result is
    // "Xmp.exif.UserComment". The empty result for a missing colon or an unlisted prefix has to be
    // tested before an XmpKey is built from it.
    const size_t colon = path.find(':');
    if (colon == std::string::npos) return std::string();
    const std::string prefix = path.substr(0, colon);
    for (const char* known : KNOWN_PREFIXES) {
        if (prefix == known) return "Xmp." + prefix + "." + path.substr(colon + 1);
    }
    return std::string();
}

bool is_ascii(const std::string& text) {
    // The loop variable is unsigned because plain char may be signed, and then no byte would
    // compare as 0x80 or above. Empty text counts as ASCII.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

void erase_key(Exiv2::XmpData& xmp, const std::string& key) {
    for (auto it = xmp.begin(); it != xmp.end();) {
        // Array items and qualifiers of the property ("Xmp.dc.creator[1]") go with it.
        const std::string& other = it->key();
        // The character after the key must be a bracket or a slash, so a property whose longer
        // name merely begins the same way is kept. The size test comes first and keeps the index
        // inside the string.
        if (other == key || (other.size() > key.size() && other.compare(0, key.size(), key) == 0 &&
                             (other[key.size()] == '[' || other[key.size()] == '/'))) {
            // erase returns the iterator after the removed entry, so only the other branch
            // advances; a step here as well would skip an entry.
            it = xmp.erase(it);
        } else {
            ++it;
        }
    }
}

void write_exif(Exiv2::ExifData& exif, const FieldWrite& field, const std::string& text) {
    const Exiv2::ExifKey key(field.exif_key);
    const auto found = exif.findKey(key);
    // Exiv2's add appends without looking for an existing entry, so the old one is taken out
    // first; otherwise the tag would be there twice.
    if (found != exif.end()) exif.erase(found);
    if (field.kind == FIELDKIND_LocalizedText && std::string(field.exif_key) == "Exif.Photo.UserComment") {
        Exiv2::CommentValue comment;
        // CommentValue takes the character set from this prefix, up to the first space, and the
        // rest as the comment. One byte of 0x80 or above, as in an accented letter, is enough to
        // choose Unicode for the whole text.
        comment.read(std::string(is_ascii(text) ? "charset=Ascii " : "charset=Unicode ") + text);
        exif.add(key, &comment);
        return;
    }
    Exiv2::AsciiValue value;
    value.read(text);
    exif.add(key, &value);
}

void write_xmp(Exiv2::XmpData& xmp, const std::string& key, FieldKind kind, const std::string& text) {
    erase_key(xmp, key);
    const Exiv2::XmpKey xmp_key(key);
    switch (kind) {
    case FIELDKIND_LocalizedText: {
        Exiv2::LangAltValue value;
        // Only the default language is stored; translations the property held before went with
        // erase_key.
        value.value_["x-default"] = text;
        xmp.add(xmp_key, &value);
        break;
    }
    case FIELDKIND_Simple: {
        Exiv2::XmpTextValue value(text);
        xmp.add(xmp_key, &value);
        break;
    }
    case FIELDKIND_OnlyItem: {
        // The creator is an ordered array in XMP. read appends one item, so the whole text becomes
        // a single entry even if it lists several names.
        Exiv2::XmpArrayValue value(Exiv2::xmpSeq);
        value.read(text);
        xmp.add(xmp_key, &value);
        break;
    }
    }
}

// Opens the bytes for a change, read as part of the save; null (nothing logged) when the format is
// unknown or cannot take XMP. May throw.
Exiv2::Image::AutoPtr open_for_update(XmpMemoryIO& io, ExifEngineSave& save) {
    Exiv2::Image::AutoPtr image = exif_engine_open(io);
    if (!image.get()) return image;
    // Both reading and writing are required, so a format whose XMP can only be read is refused
    // here, before its metadata is loaded.
    if (Exiv2::ImageFactory::checkMode(image->imageType(), Exiv2::mdXmp) != Exiv2::amReadWrite) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "photo format cannot hold XMP data: %s",
                   image->mimeType().c_str());
        return Exiv2::Image::AutoPtr();
    }
    save.read(*image);
    return image;
}

// The caller's buffer takes the new file (the block changes hands, nothing is copied).
bool take_bytes(buffer_t& bytes, const XmpMemoryIO& io) {
    return buffer_copy_owned(bytes, io.bytes());
}

} // namespace

bool exif_write_fields(buffer_t& bytes, const stringarray_t& texts) {
    const u64 count = stringarray_size(texts);
    QM_ASSERT_AS(count == exif_field_count(), "texts.size == exif_field_count()");
    if (count != exif_field_count()) return false;
    bool any = false;
    for (u64 i = 0; i < count; i++)
        any = any || string_not_empty(stringarray_get(texts, i));
    // Nothing to write counts as success: the buffer is left alone and the thread's image state is
    // not opened.
    if (!any) return true;
    ImageContext image(true);
    return exif_write_fields_xmp(bytes, texts);
}

bool exif_write_fields_xmp(buffer_t& bytes, const stringarray_t& texts) {
    const u64 count = stringarray_size(texts);
    QM_ASSERT_AS(count == exif_field_count(), "texts.size == exif_field_count()");
    if (count != exif_field_count()) return false;
    exif_engine_start();
    try {
        XmpMemoryIO io(bytes);
        ExifEngineSave save;
        Exiv2::Image::AutoPtr image = open_for_update(io, save);
        if (!image.get()) return false;
        // Unlike XMP, EXIF support is optional: without it the texts go to XMP alone.
        const bool exif_writable =
            Exiv2::ImageFactory::checkMode(image->imageType(), Exiv2::mdExif) == Exiv2::amReadWrite;
        for (u32 i = 0; i < exif_field_count(); i++) {
            const string_t& value = stringarray_get(texts, i);
            // An empty text leaves the field as it is, so a value already in the photo cannot be
            // cleared this way.
            if (string_is_empty(value)) continue;
            const FieldWrite& field = FIELD_WRITES[i];
            const std::string key = xmp_key_of(field.xmp_path);
            if (key.empty()) {
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "cannot write %s via XMP: no usable mapping",
                           exif_field_name(i).cstr);
                continue;
            }
            const std::string text(value.cstr, value.length);
            if (exif_writable) write_exif(image->exifData(), field, text);
            write_xmp(image->xmpData(), key, field.kind, text);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "photo metadata written (%s): %s", field.xmp_path,
                       value.cstr);
        }
        save.write(*image);
        image.reset();
        return take_bytes(bytes, io);
    } catch (const Exiv2::AnyError& e) {
        exif_engine_report(e);
    } catch (const std::exception& e) {
        exif_engine_report(e);
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to modify XMP data");
    return false;
}

bool exif_write_rating_xmp(buffer_t& bytes, u32 rating) {
    exif_engine_start();
    try {
        XmpMemoryIO io(bytes);
        ExifEngineSave save;
        Exiv2::Image::AutoPtr image = open_for_update(io, save);
        if (!image.get()) return false;
        Exiv2::XmpData& xmp = image->xmpData();
        // Removing the old entry first leaves the photo with one rating. The number is stored as
        // decimal text, 4 as "4", and its range is not checked here.
        erase_key(xmp, "Xmp.xmp.Rating");
        const Exiv2::XmpTextValue value(std::to_string(rating));
        xmp.add(Exiv2::XmpKey("Xmp.xmp.Rating"), &value);
        save.write(*image);
        image.reset();
        return take_bytes(bytes, io);
    } catch (const Exiv2::AnyError& e) {
        exif_engine_report(e);
    } catch (const std::exception& e) {
        exif_engine_report(e);
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to write rating to XMP data");
    return false;
}

// Loads, changes in memory, then saves. The path is written only after the metadata change has
// succeeded, so a failure in either earlier step leaves the file as it was.
bool exif_write_rating_file(const string_t& path, u32 rating) {
    BufferScope bytes;
    if (!file_load_buffer(path, bytes, nullptr)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to load photo for rating update: %s",
                   path.cstr);
        return false;
    }
    bool written = false;
    {
        ImageContext image(true);
        written = exif_write_rating_xmp(bytes, rating);
    }
    if (!written) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to write rating to photo metadata: %s",
                   path.cstr);
        return false;
    }
    if (!file_save_buffer(path, bytes, FILEFLAG_SafeSave)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to save photo after rating update: %s",
                   path.cstr);
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "rating written to photo metadata: %u %s", rating,
               path.cstr);
    return true;
}

} // namespace qm
