// The device's object records: allocation, the photo description filled from the ObjectInfo, and
// the two ways a downloaded object becomes a photo file (whole from memory, or streamed).

#include "qm/mtp/mtpobject.h"

#include "mtpdevice_internal.h"
#include "qm/barcode/barcodescan.h"
#include "qm/camera/cameracontext.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/file.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/image/cachedimage.h"
#include "qm/image/exif.h"
#include "qm/image/image.h"
#include "qm/image/imagecontext.h"
#include "qm/image/imageformat.h"
#include "qm/image/pixels.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/schema/schema_context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <unistd.h>

namespace qm {

namespace {

const string_t ORIGIN_External = QM_STATIC_STRING("external");

// The text after the last "/" (the whole text without one).
void file_name_part(const string_t& path, string_t& out) {
    const char* text = path.cstr ? path.cstr : "";
    const char* slash = std::strrchr(text, '/');
    string_copy_cstr(out, slash ? slash + 1 : text);
}

// The extension of a file name, with its dot ("" without one).
void extension_of(const string_t& name, string_t& out) {
    const char* text = name.cstr ? name.cstr : "";
    const char* slash = std::strrchr(text, '/');
    const char* base = slash ? slash + 1 : text;
    const char* dot = std::strrchr(base, '.');
    string_copy_cstr(out, dot && dot != base ? dot : "");
}

// The name with its extension (the part from the last dot of its last element) replaced.
void replace_extension(string_t& name, const string_t& extension) {
    const char* text = name.cstr ? name.cstr : "";
    const char* slash = std::strrchr(text, '/');
    const char* base = slash ? slash + 1 : text;
    const char* dot = std::strrchr(base, '.');
    const u64 keep = dot && dot != base ? u64(dot - text) : string_length(name);
    String result(text, keep);
    string_append(result, extension);
    string_copy(name, result);
}

// The texts of a photo record other than its file path, the key first.
string_t photo_t::*const k_photo_texts[] = {
    &photo_t::key,           &photo_t::owner,         &photo_t::name,          &photo_t::original_name,
    &photo_t::original_path, &photo_t::computed_name, &photo_t::session_name,  &photo_t::date_captured,
    &photo_t::origin,        &photo_t::hash,          &photo_t::barcode_info,  &photo_t::barcode_format,
    &photo_t::extension,     &photo_t::aperture,      &photo_t::shutter_speed, &photo_t::iso,
    &photo_t::focal_length,  &photo_t::persistent_id};

// The numbers of a photo record, between any two records that name them alike.
template <typename Dst, typename Src> void copy_photo_numbers(Dst& dst, const Src& src) {
    dst.location = src.location;
    dst.barcode_location = src.barcode_location;
    dst.format = src.format;
    dst.orientation = src.orientation;
    dst.backup_status = src.backup_status;
    dst.storage_id = src.storage_id;
    dst.width = src.width;
    dst.height = src.height;
    dst.filesize = src.filesize;
    dst.is_image = src.is_image;
    dst.is_hidden = src.is_hidden;
    dst.is_scanned = src.is_scanned;
    dst.batch_num = src.batch_num;
    dst.sequence_num = src.sequence_num;
    dst.session_num = src.session_num;
    dst.rating = src.rating;
}

// Every field of the photo record.
void copy_record(photo_t& dst, const photo_t& src) {
    for (string_t photo_t::*text : k_photo_texts) {
        string_copy(dst.*text, src.*text);
    }
    filepath_copy(dst.filename, src.filename);
    copy_photo_numbers(dst, src);
}

// Whether the catalogue names the file as the saved file of a photo other than this one: a file this
// photo had once, moved away since, whose path another photo took.
bool another_photos_file(const mtpobject_t& object, const string_t& path) {
    const SchemaContext schema;
    const PhotoId owner = schema.findSavedPhotoIdByFilename(path);
    return owner.isValid() && string_ne(schema.getPhotoUuidById(owner), mtpobject_photo(object).key);
}

// After a successful save of a reshoot: the earlier shot's record goes, and its file too unless the
// new file took its place or the catalogue names that file as another photo's now.
void remove_replaced_file(mtpobject_t& object) {
    mtpreplacedshot_t* replaced = object.replaced;
    if (replaced == nullptr) {
        return;
    }
    if (string_ne(replaced->file.path, mtpobject_photo(object).filename.path)) {
        if (another_photos_file(object, replaced->file.path)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "earlier file of reshot photo kept, it is another photo's now: %s",
                       replaced->file.path.cstr);
        } else {
            filesys_delete(replaced->file.path);
        }
    }
    filepath_term(replaced->file);
    photo_free(replaced->photo);
    delete replaced;
    object.replaced = nullptr;
}

// After a failed save of a reshoot: the photo is the earlier shot's record again, whole, with its
// file, which is kept.
void restore_replaced_file(mtpobject_t& object) {
    if (object.replaced == nullptr) {
        return;
    }
    copy_record(mtpobject_photo(object), object.replaced->photo);
    filepath_copy(mtpobject_photo(object).filename, object.replaced->file);
    string_copy(mtpobject_photo(object).name, object.replaced->file.name);
}

// The camera-side facts of the ObjectInfo: location Camera, names on the camera, capture date,
// origin when empty, persistent id, extension, storage, size and format; no file, hash or barcode.
void take_camera_facts(mtpobject_t& object, mtpdevice_t& device, const mtpobjectinfo_t& info,
                       bool in_memory) {
    photo_t& photo = mtpobject_photo(object);
    photo.location = PHOTOLOCATION_Camera;
    file_name_part(info.filename, photo.original_name);
    string_copy(photo.original_path, info.filename);
    string_clear(photo.date_captured);
    if (datetime_is_valid(info.capture_date)) {
        datetime_format(info.capture_date, photo.date_captured);
    }
    if (string_is_empty(photo.origin)) {
        string_copy(photo.origin, string_not_empty(device.task_name) ? device.task_name : ORIGIN_External);
    }
    string_copy(photo.persistent_id, info.persistent_id);
    string_clear(photo.hash);
    string_clear(photo.barcode_info);
    string_clear(photo.barcode_format);
    photo.barcode_location = Rect2();
    String extension;
    extension_of(info.filename, extension);
    string_copy(photo.extension, extension);
    filepath_clear(photo.filename);
    photo.storage_id = in_memory ? 0 : info.storage_id;
    photo.width = info.width;
    photo.height = info.height;
    photo.filesize = info.num_bytes;
    photo.is_image = !mtpobjectinfo_is_video(info);
    photo.is_scanned = false;
    photo.format = mtp_format_image_format(info.protocol, info.format);
    if (photo.format == IMAGEFORMAT_Unknown) {
        photo.format = imageformat_from_extension(extension);
    }
}

// Takes the image facts and metadata of the bytes into the photo.
void read_image_facts(mtpobject_t& object, ImageContext& image, const buffer_t& bytes) {
    photo_t& photo = mtpobject_photo(object);
    ImageFormat format = IMAGEFORMAT_Unknown;
    pixelinfo_t info;
    pixelinfo_init(info);
    exif_t exif;
    exif_init(exif);
    if (image.readInfo(bytes, format, info, exif)) {
        if (photo.width == 0 || photo.height == 0) {
            photo.width = info.width;
            photo.height = info.height;
        }
        // The orientation is taken whenever the file tells it.
        if (info.orientation < ORIENTATION_Count) {
            photo.orientation = info.orientation;
        } else if (exif.orientation < ORIENTATION_Count) {
            photo.orientation = exif.orientation;
        }
        if (photo.format == IMAGEFORMAT_Unknown) {
            photo.format = format;
        }
        if (exif_is_valid(exif)) {
            if (string_is_empty(photo.date_captured)) {
                string_copy(photo.date_captured, exif.date_time);
            }
            string_copy(photo.aperture, exif.aperture);
            string_copy(photo.shutter_speed, exif.shutter_speed);
            string_copy(photo.iso, exif.iso);
            string_copy(photo.focal_length, exif.focal_length);
            photo.rating = exif.rating;
        }
    }
    exif_term(exif);
    pixelinfo_term(info);
}

// Decodes and scans the photo for a barcode when the camera layer asks for one; a code found is
// stored in the photo and the camera layer names the photo after it. The decoded pixels stay in
// `pixels` (empty when nothing was decoded) for the cached texture levels.
void decode_for_barcode(mtpobject_t& object, mtpdevice_t& device, ImageContext& image, const buffer_t& bytes,
                        ImageFormat& format, pixels_t& pixels) {
    photo_t& photo = mtpobject_photo(object);
    bool restrict_format = false;
    String restriction;
    if (!CameraContext().getBarcodeScanSettings(device.camera.key, restrict_format, restriction)) {
        return;
    }
    QM_ASSERT_AS(photo.is_scanned == false, "mtpobject_photo(obj).is_scanned == false");
    QM_ASSERT_AS(string_is_empty(photo.barcode_info), "string_is_empty(mtpobject_photo(obj).barcode_info)");
    photo.is_scanned = true;
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    if (!image.decode(bytes, format, pixels)) {
        pixels_term(pixels);
        pixels_init(pixels);
        return;
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "decoded %ux%u %s in %.2f ms: %s", pixels.info.width,
               pixels.info.height, ImageFormat_to_string(format).cstr,
               double(timer_elapsed_float(watch, TimeUnit::Milliseconds)), photo.computed_name.cstr);
    if (!restrict_format) string_clear(restriction);
    String info;
    String found_format;
    Rect2 location;
    if (!barcodethread_scan_image(MtpContext().barcodeScanner(), pixels, restriction, info, found_format,
                                  location)) {
        return;
    }
    string_copy(photo.barcode_info, info);
    string_copy(photo.barcode_format, found_format);
    photo.barcode_location = location;
    // The camera layer may name the photo after its barcode.
    CameraContext().renamePhotoForBarcode(device.camera, photo);
}

// Makes the saved photo's cached texture levels in the thread's cache folder, keyed by its uuid:
// from the pixels decoded for the barcode scan when there are some, otherwise, when the
// configuration asks for cached images, by loading the saved file. Without a cache folder nothing
// is made unless cached images were asked for (then the missing folder is logged). A failure here
// never undoes the save: the image thread builds the levels when the photo is first shown.
void cache_texture_levels(const photo_t& photo, ImageFormat format, const pixels_t& decoded) {
    MtpContext context;
    const bool asked = context.cacheImages();
    const bool have_pixels = pixels_is_valid(decoded);
    if (!folder_not_empty(context.cacheFolder()) && !asked) {
        return;
    }
    CachedimageScope record;
    if (have_pixels) {
        image_t image;
        image_init(image);
        if (image_set(image, format, decoded)) {
            cachedimage_build(record, context.cacheFolder(), image, photo.key, context.maxTextureSize());
        }
        image_term(image);
    } else if (asked && photo.is_image) {
        cachedimage_load(record, context.cacheFolder(), photo.filename.path, photo.key,
                         context.maxTextureSize());
    }
}

// Writes the metadata fields the options ask for into the bytes before they are saved: each field's
// naming token evaluated for this photo. A file that cannot take them (a CR3, a damaged JPEG) is
// saved as downloaded; exif_write_fields logs why.
void write_metadata_fields(mtpobject_t& object, mtpdevice_t& device, buffer_t& bytes) {
    CameraContext options;
    if (!mtpobject_photo(object).is_image || !options.getAddMetadataToPhotos()) {
        return;
    }
    stringarray_t values;
    stringarray_init(values);
    String token;
    String value;
    for (u32 field = 0; field < exif_field_count(); field++) {
        options.getMetadataFieldToken(exif_field_name(field), token);
        string_clear(value);
        if (string_not_empty(token)) {
            options.expandMetadataField(device.camera, mtpobject_photo(object), token, value);
            // The expansion is a photo name: the field takes it without the file's extension.
            const u64 length = string_length(value);
            const u64 extension = string_length(mtpobject_photo(object).extension);
            if (extension > 0 && length > extension &&
                std::memcmp(value.cstr + length - extension, mtpobject_photo(object).extension.cstr,
                            extension) == 0) {
                String bare(value.cstr, length - extension);
                string_copy(value, bare);
            }
        }
        stringarray_append(values, value);
    }
    // The record describes the saved file, which now holds the fields (as a streamed save takes
    // the file's size).
    if (exif_write_fields(bytes, values)) {
        mtpobject_photo(object).filesize = buffer_num_bytes(bytes);
    }
    stringarray_term(values);
}

// The camera options' download and fallback folders.
void photo_folders(String& download_path, String& fallback_path) {
    CameraContext options;
    options.getDownloadPath(download_path);
    options.getFallbackPath(fallback_path);
}

// Opens the temporary file beside the photo's name in the folder for writing.
bool open_temporary(mtpobject_t& object, const string_t& folder, file_t& file, string_t& tried) {
    photo_t& photo = mtpobject_photo(object);
    string_copy(tried, folder);
    string_append_cstr(tried, "/");
    string_append(tried, photo.computed_name);
    if (!camera_make_photo_path(folder, photo.computed_name, photo.extension, true, photo.name,
                                photo.filename)) {
        return false;
    }
    // Every folder of the path below the folder is synced with the file, before it counts as saved:
    // one an earlier try created may not be on disk yet when that try's sync failed.
    string_copy(mtpobject_record(object).save_folder, folder);
    string_copy(tried, photo.filename.path);
    FilepathScope temp;
    filepath_temp(temp, photo.filename.path);
    filehooks().reached(FILEPOINT_NameChosen, photo.filename.path.cstr);
    if (string_not_empty(temp.path) && file_open(file, temp.path, FILEFLAG_Write)) {
        string_copy(mtpobject_record(object).temp_path, temp.path);
        filehooks().reached(FILEPOINT_TempCreated, temp.path.cstr);
        return true;
    }
    string_clear(photo.name);
    filepath_clear(photo.filename);
    return false;
}

// Whether a file is the saved file of a photo in the catalogue.
bool saved_as_a_photo(const char* path) {
    return SchemaContext().findSavedPhotoIdByFilename(string_make(path)).isValid();
}

// A relinked photo's whole file saved before the program stopped, under its name in the download or
// fallback folder: `find` looks in one folder.
template <typename Find> bool take_earlier_copy(mtpobject_t& object, Find&& find) {
    if (!object.relinked) {
        return false;
    }
    photo_t& photo = mtpobject_photo(object);
    String download_path;
    String fallback_path;
    photo_folders(download_path, fallback_path);
    String name;
    FilepathScope path;
    if (!find(download_path, name, path) && !find(fallback_path, name, path)) {
        return false;
    }
    string_copy(photo.name, name);
    filepath_copy(photo.filename, path);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo was saved before, taking its file: %s",
               path.path.cstr);
    return true;
}

// ---- the record and its compact form ----

void init_record(mtpobjectrecord_t& record) {
    photo_init(record.photo);
    mtpobjectinfo_init(record.info);
    string_init(record.save_folder);
    string_init(record.temp_path);
}

void free_record(mtpobjectrecord_t* record) {
    if (record == nullptr) {
        return;
    }
    photo_free(record->photo);
    mtpobjectinfo_free(record->info);
    string_term(record->save_folder);
    string_term(record->temp_path);
    delete record;
}

// The texts a compact record keeps, the key first: the photo's, its file path (the other parts of
// the file name follow from it) and the ObjectInfo's.
constexpr u32 k_num_compact_texts = u32(std::size(k_photo_texts)) + 3;
// Texts are counted in 16 bits; a longer one keeps the whole record.
constexpr u64 k_max_compact_text = 0xFFFF;

template <typename Record, typename Fn> void for_each_text(Record& record, Fn&& fn) {
    for (string_t photo_t::*text : k_photo_texts) {
        fn(record.photo.*text);
    }
    fn(record.photo.filename.path);
    fn(record.info.filename);
    fn(record.info.persistent_id);
}

// The compact form: the numbers of the photo record and the ObjectInfo, the length of each text,
// then the texts in the order of for_each_text, each followed by a zero byte.
struct compactrecord_t {
    Rect2 barcode_location;
    u64 filesize = 0;
    PhotoLocation location = PHOTOLOCATION_Camera;
    ImageFormat format = IMAGEFORMAT_Unknown;
    Orientation orientation = ORIENTATION_None;
    BackupStatus backup_status = BACKUPSTATUS_None;
    u32 storage_id = 0;
    u32 width = 0;
    u32 height = 0;
    u32 batch_num = 0;
    u32 sequence_num = 0;
    u32 session_num = 0;
    u32 rating = 0;
    bool is_image = true;
    bool is_hidden = false;
    bool is_scanned = false;
    struct {
        u8 protocol = 0;
        u16 format = 0;
        u16 protection = 0;
        u16 thumb_format = 0;
        u16 association_type = 0;
        u32 handle = 0;
        u32 storage_id = 0;
        u32 num_bytes = 0;
        u32 thumb_num_bytes = 0;
        u32 thumb_width = 0;
        u32 thumb_height = 0;
        u32 width = 0;
        u32 height = 0;
        u32 depth = 0;
        u32 parent_object = 0;
        u32 association_desc = 0;
        u32 seq_num = 0;
        datetime_t capture_date{};
        datetime_t modification_date{};
    } info;
    u16 lengths[k_num_compact_texts] = {};
};

const char* compact_texts(const compactrecord_t& compact) {
    return reinterpret_cast<const char*>(&compact + 1);
}
char* compact_texts(compactrecord_t& compact) {
    return reinterpret_cast<char*>(&compact + 1);
}

// The numbers of an ObjectInfo, between the record and the compact form.
template <typename Dst, typename Src> void copy_info_number_fields(Dst& dst, const Src& src) {
    dst.protocol = src.protocol;
    dst.handle = src.handle;
    dst.storage_id = src.storage_id;
    dst.format = src.format;
    dst.protection = src.protection;
    dst.num_bytes = src.num_bytes;
    dst.thumb_format = src.thumb_format;
    dst.thumb_num_bytes = src.thumb_num_bytes;
    dst.thumb_width = src.thumb_width;
    dst.thumb_height = src.thumb_height;
    dst.width = src.width;
    dst.height = src.height;
    dst.depth = src.depth;
    dst.parent_object = src.parent_object;
    dst.association_type = src.association_type;
    dst.association_desc = src.association_desc;
    dst.seq_num = src.seq_num;
    dst.capture_date = src.capture_date;
    dst.modification_date = src.modification_date;
}
void copy_info_numbers(compactrecord_t& dst, const mtpobjectinfo_t& src) {
    copy_info_number_fields(dst.info, src);
}
void copy_info_numbers(mtpobjectinfo_t& dst, const compactrecord_t& src) {
    copy_info_number_fields(dst, src.info);
}

} // namespace

// ---- life cycle ----

mtpobject_t* mtpobject_new() {
    auto* object = new (std::nothrow) mtpobject_t;
    auto* record = object ? new (std::nothrow) mtpobjectrecord_t : nullptr;
    if (!record) {
        delete object;
        return nullptr;
    }
    init_record(*record);
    object->record = record;
    return object;
}

void mtpobject_delete(mtpobject_t* object) {
    if (!object) {
        return;
    }
    free_record(object->record);
    if (object->replaced != nullptr) {
        filepath_term(object->replaced->file);
        photo_free(object->replaced->photo);
        delete object->replaced;
    }
    ::operator delete(object->compact);
    delete object;
}

void mtpobject_compact(mtpobject_t& object) {
    const mtpobjectrecord_t* record = object.record;
    if (record == nullptr || string_not_empty(record->temp_path)) {
        return;
    }
    u64 bytes = sizeof(compactrecord_t);
    bool fits = true;
    for_each_text(*record, [&](const string_t& text) {
        fits = fits && text.length < k_max_compact_text;
        bytes += text.length + 1;
    });
    if (!fits) {
        return; // a text too long for the compact form: the record stays
    }
    void* block = ::operator new(bytes, std::nothrow);
    if (block == nullptr) {
        return;
    }
    auto* compact = new (block) compactrecord_t;
    copy_photo_numbers(*compact, record->photo);
    copy_info_numbers(*compact, record->info);
    char* at = compact_texts(*compact);
    u32 index = 0;
    for_each_text(*record, [&](const string_t& text) {
        const u64 length = text.length;
        compact->lengths[index++] = u16(length);
        if (length != 0) {
            std::memcpy(at, text.cstr, length);
        }
        at[length] = 0;
        at += length + 1;
    });
    free_record(object.record);
    object.record = nullptr;
    object.compact = compact;
}

mtpobjectrecord_t& mtpobject_expand(const mtpobject_t& object) {
    if (object.record != nullptr) {
        return *object.record;
    }
    auto* record = new mtpobjectrecord_t;
    init_record(*record);
    if (object.compact != nullptr) {
        const auto& compact = *static_cast<const compactrecord_t*>(object.compact);
        copy_photo_numbers(record->photo, compact);
        copy_info_numbers(record->info, compact);
        const char* at = compact_texts(compact);
        u32 index = 0;
        for_each_text(*record, [&](string_t& text) {
            const u16 length = compact.lengths[index++];
            if (length != 0) {
                string_copy_cstrn(text, at, length);
            }
            at += length + 1;
        });
        if (string_not_empty(record->photo.filename.path)) {
            const String path(record->photo.filename.path); // the other parts follow from the path
            filepath_set(record->photo.filename, path);
        }
        ::operator delete(object.compact);
        object.compact = nullptr;
    }
    object.record = record;
    return *record;
}

const char* mtpobject_key(const mtpobject_t& object) {
    if (object.record != nullptr) {
        return string_cstr(object.record->photo.key);
    }
    if (object.compact != nullptr) {
        return compact_texts(*static_cast<const compactrecord_t*>(object.compact)); // the key comes first
    }
    return "";
}

void mtpobject_release(mtpobject_t* object) {
    if (!object) {
        return;
    }
    QM_ASSERT_AS(object->in_memory == false || object->is_acknowledged,
                 "in_memory == false || is_acknowledged");
    mtpobject_delete(object);
}

void mtpobject_init(mtpobject_t& object, mtpdevice_t& device, const mtpobjectinfo_t& info, bool in_memory,
                    bool is_reshoot, bool relink) {
    photo_t& photo = mtpobject_photo(object);
    // A reshoot keeps the earlier file, and its record, until the new one is saved.
    if (is_reshoot && string_not_empty(photo.filename.path)) {
        if (object.replaced == nullptr) {
            // Out of memory: no earlier file is kept aside, so none is removed; the new one gets a
            // free name.
            object.replaced = new (std::nothrow) mtpreplacedshot_t;
            if (object.replaced != nullptr) {
                filepath_init(object.replaced->file);
                photo_init(object.replaced->photo);
            }
        }
        if (object.replaced != nullptr) {
            filepath_copy(object.replaced->file, photo.filename);
            copy_record(object.replaced->photo, photo);
        }
    }
    object.exists = true;
    object.in_memory = in_memory;
    object.is_saved = false;
    object.is_acknowledged = false;
    object.relinked = relink;
    object.capture_index = u64(device.photos_since_last_capture < 0 ? 0 : device.photos_since_last_capture);
    mtpobjectinfo_copy(mtpobject_info(object), info);
    take_camera_facts(object, device, info, in_memory);

    if (is_reshoot) {
        replace_extension(photo.computed_name, photo.extension);
    } else if (relink) {
        string_copy(photo.owner, device.camera.key);
        string_clear(photo.computed_name);
        string_clear(photo.session_name);
        photo.session_num = 0;
        photo.batch_num = 0;
        photo.sequence_num = 0;
    } else {
        string_set_uuid(photo.key);
        string_copy(photo.owner, device.camera.key);
        string_clear(photo.computed_name);
        photo.batch_num = 0;
        photo.sequence_num = 0;
        // A later photo of a capture is named with its first; one whose first cannot be found (the
        // camera reported objects its count does not explain) is named on its own.
        const photo_t* first = nullptr;
        if (object.capture_index > 0) {
            if (const mtpobject_t* primary = mtp_device_capture_first(device, object)) {
                first = &mtpobject_photo(*primary);
            }
        }
        CameraContext().namePhoto(device.camera, first, photo);
    }
    string_clear(photo.name);
    filepath_clear(photo.filename);
}

// ---- saving from memory ----

bool mtpobject_save_buffer(mtpobject_t& object, mtpdevice_t& device, const mtpbuffer_t& transfer) {
    QM_ASSERT_AS(object.is_saved == false, "obj.is_saved == false");
    if (object.is_saved) {
        return false;
    }
    photo_t& photo = mtpobject_photo(object);
    const char* name = mtp_device_name(device);
    const u64 size = mtpbuffer_payload_size(transfer);
    if (size != photo.filesize) {
        if (size < photo.filesize) {
            // Never saved: the card copy stays for another try.
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "%s] PTP download size mismatch: %llu (expected %llu)", name, (unsigned long long)size,
                       (unsigned long long)photo.filesize);
            restore_replaced_file(object);
            return false;
        }
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] PTP download size mismatch: %llu (expected %llu)", name, (unsigned long long)size,
                   (unsigned long long)photo.filesize);
        photo.filesize = size;
    }
    BufferScope bytes;
    buffer_reference(bytes, mtpbuffer_ptr(transfer), size);

    ImageFormat decoded_format = IMAGEFORMAT_Unknown;
    pixels_t decoded;
    pixels_init(decoded);
    {
        ImageContext image(true);
        read_image_facts(object, image, bytes);
        decode_for_barcode(object, device, image, bytes, decoded_format, decoded);
    }
    write_metadata_fields(object, device, bytes);

    String download_path;
    String fallback_path;
    photo_folders(download_path, fallback_path);
    // A reshoot whose earlier file has the very name of the new one replaces it by the safe save,
    // unless the catalogue names that file as another photo's; any other photo gets a free name.
    bool keep_unique = true;
    if (object.replaced != nullptr) {
        String target_name;
        FilepathScope target;
        if (camera_make_photo_path(download_path, photo.computed_name, photo.extension, false, target_name,
                                   target) &&
            string_eq(target.path, object.replaced->file.path) &&
            !another_photos_file(object, object.replaced->file.path)) {
            keep_unique = false;
        }
    }
    const auto find = [&](const string_t& folder, string_t& name, filepath_t& path) {
        return camera_find_photo_copy(folder, photo.computed_name, photo.extension, bytes, &saved_as_a_photo,
                                      name, path);
    };
    if (!take_earlier_copy(object, find) &&
        !camera_save_photo(download_path, fallback_path, photo.computed_name, photo.extension, keep_unique,
                           photo.name, photo.filename, bytes)) {
        pixels_term(decoded);
        restore_replaced_file(object);
        return false;
    }
    cache_texture_levels(photo, decoded_format, decoded);
    pixels_term(decoded);
    object.is_saved = true;
    photo.location = PHOTOLOCATION_LocalDisk;
    if (photo.is_image) {
        camera_hash_photo_buffer(photo.hash, photo.computed_name, bytes);
    }
    remove_replaced_file(object);
    return true;
}

void mtpobject_prepare_download(mtpobject_t& object, mtpdevice_t& device) {
    if (object.replaced == nullptr || object.is_saved) {
        return;
    }
    photo_t& photo = mtpobject_photo(object);
    take_camera_facts(object, device, mtpobject_info(object), object.in_memory);
    replace_extension(photo.computed_name, photo.extension);
    string_clear(photo.name);
}

void mtpobject_download_failed(mtpobject_t& object) {
    if (!object.is_saved) {
        restore_replaced_file(object);
    }
}

// ---- streamed saving ----

bool mtpobject_save(mtpobject_t& object, file_t& file) {
    QM_ASSERT_AS(object.is_saved == false, "obj.is_saved == false");
    if (object.is_saved) {
        return false;
    }
    photo_t& photo = mtpobject_photo(object);
    String download_path;
    String fallback_path;
    photo_folders(download_path, fallback_path);
    String tried;
    if (open_temporary(object, download_path, file, tried)) {
        return true;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "saving file to fallback location");
    if (open_temporary(object, fallback_path, file, tried)) {
        return true;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to save file: %s", tried.cstr);
    string_clear(photo.name);
    filepath_clear(photo.filename);
    restore_replaced_file(object);
    return false;
}

bool mtpobject_finish_save(mtpobject_t& object, file_t& file, bool success) {
    QM_ASSERT_AS(object.is_saved == false, "obj.is_saved == false");
    photo_t& photo = mtpobject_photo(object);
    if (file_is_open(file)) {
        FILE* fp = file_handle(file);
        if (success && (std::fflush(fp) != 0 || filehooks().fsync(::fileno(fp)) != 0)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to sync photo file: %s (%d: %s)",
                       mtpobject_record(object).temp_path.cstr, errno, std::strerror(errno));
            success = false;
        }
        file_close(file);
    }
    String temp(mtpobject_record(object).temp_path);
    string_clear(mtpobject_record(object).temp_path);
    fileinfo_t info;
    filesys_query(info, temp);
    QM_ASSERT_AS(info.exists && info.is_dir == false, "info.exists && info.is_dir == false");
    if (object.is_saved || !info.exists || info.is_dir) {
        return object.is_saved;
    }
    // Fewer bytes than announced is never a saved photo, nor a file cut at 4 GiB.
    if (success && info.size < photo.filesize) {
        success = false;
    }
    if (success && mtpobject_info(object).num_bytes == SIZE_TooLarge) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "photo too large to save whole (4 GiB or more): %s",
                   photo.filename.path.cstr);
        success = false;
    }
    bool named = false;
    if (success) {
        const auto find = [&](const string_t& folder, string_t& name, filepath_t& path) {
            return camera_find_photo_file_copy(folder, photo.computed_name, photo.extension, temp,
                                               &saved_as_a_photo, name, path);
        };
        if (take_earlier_copy(object, find)) {
            filesys_delete(temp);
            filesys_query(info, photo.filename.path);
        } else {
            named = camera_name_photo_file(temp, mtpobject_record(object).save_folder, true, photo.name,
                                           photo.filename);
            success = named;
        }
    }
    if (success && !camera_sync_photo_folders(photo.filename, mtpobject_record(object).save_folder, true)) {
        success = false;
    }
    if (success) {
        filehooks().reached(FILEPOINT_FolderSynced, photo.filename.path.cstr);
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "PTP download failed, removing partial file (%llu bytes): %s",
                   (unsigned long long)info.size, named ? photo.filename.path.cstr : temp.cstr);
        filesys_delete(named ? photo.filename.path : temp);
        if (named) camera_photo_file_recorded(photo.filename.path);
        string_clear(photo.name);
        filepath_clear(photo.filename);
        restore_replaced_file(object);
        return false;
    }
    object.is_saved = true;
    photo.location = PHOTOLOCATION_LocalDisk;
    if (photo.is_image) {
        camera_compute_photo_hash(photo.hash, photo.filename.path);
    }
    if (info.size != photo.filesize) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "PTP download size mismatch: %llu (expected %llu)",
                   (unsigned long long)info.size, (unsigned long long)photo.filesize);
        photo.filesize = info.size;
    }
    remove_replaced_file(object);
    return true;
}

} // namespace qm
