// Cached photo levels and histogram files: building the level chain of a photo, writing and
// reading its histogram file, and handing levels and histograms out as pin ids.
#include "qm/image/cachedimage.h"

#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/histogram.h"
#include "qm/image/image.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"

#include <string>

namespace qm {

namespace {

const string_t s_format = QM_STATIC_STRING("format");
const string_t s_luminance = QM_STATIC_STRING("luminance");
const string_t s_red = QM_STATIC_STRING("red");
const string_t s_green = QM_STATIC_STRING("green");
const string_t s_blue = QM_STATIC_STRING("blue");
const string_t s_clipped_max_value = QM_STATIC_STRING("clipped_max_value");
const string_t s_max_value = QM_STATIC_STRING("max_value");
const string_t s_values = QM_STATIC_STRING("values");

struct channel_t {
    const string_t* name;
    u32 offset;
};
const channel_t s_channels[] = {
    {&s_luminance, HISTOGRAM_Luminance},
    {&s_red, HISTOGRAM_Red},
    {&s_green, HISTOGRAM_Green},
    {&s_blue, HISTOGRAM_Blue},
};

// The modification time of a file to the nanosecond; false when it is missing or a folder.
bool query_mtime(const string_t& path, s64& out) {
    filestamp_t stamp;
    if (!filestamp_query(string_cstr(path), stamp)) return false;
    out = stamp.mtime_ns;
    return true;
}

// Sets a path from a relative name below the cache folder, checking that it stays inside.
bool cache_path(const cachedimage_t& obj, filepath_t& out, const std::string& relative) {
    const std::string folder(folder_cstr(obj.folder));
    // A record without a target (a photo that has no file yet) names no cache file, quietly.
    if (folder.empty() || string_is_empty(obj.key)) {
        filepath_clear(out);
        return false;
    }
    filepath_join(out, obj.folder, relative.c_str());
    const std::string expected = folder + (folder.back() != '/' ? "/" : "") + relative;
    if (expected != filepath_cstr(out)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "refused image cache file outside its folder: %s : %s",
                   folder.c_str(), relative.c_str());
        filepath_clear(out);
        return false;
    }
    return true;
}

// "%d/%s_%d.jpeg" of the level.
bool level_path(const cachedimage_t& obj, u32 level, filepath_t& out) {
    const std::string n = std::to_string(level);
    return cache_path(obj, out, n + "/" + string_cstr(obj.key) + "_" + n + ".jpeg");
}

// "histogram/%s_h.json".
bool histogram_path(const cachedimage_t& obj, filepath_t& out) {
    return cache_path(obj, out, std::string("histogram/") + string_cstr(obj.key) + "_h.json");
}

// Copies folder, key and size into the record; false (logged) when they cannot name cache files.
bool set_target(cachedimage_t& obj, const folder_t& folder, const string_t& key, u32 max_texture_size) {
    folder_copy(obj.folder, folder);
    string_copy(obj.key, key);
    filename_sanitize(obj.key);
    obj.max_texture_size = max_texture_size ? max_texture_size : CACHEDIMAGE_MaxTextureSize;
    if (!folder_not_empty(obj.folder)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "no image cache folder for: %s", string_cstr(key));
        return false;
    }
    if (string_is_empty(obj.key)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "no image cache key in: %s", folder_cstr(obj.folder));
        return false;
    }
    FilepathScope probe;
    return level_path(obj, 1, probe);
}

// Removes every file the key has (the level-1 marker first) and lets go of the level images.
void remove_files(cachedimage_t& obj) {
    FilepathScope path;
    if (level_path(obj, 1, path)) filesys_delete(path.path);
    if (histogram_path(obj, path)) filesys_delete(path.path);
    for (u32 level = 0; level < CACHEDIMAGE_NumLevels; level++) {
        imageresource_close(obj.levels[level]);
        if (level != 1 && level_path(obj, level, path)) filesys_delete(path.path);
    }
}

// Resamples the source into new pixels of the given size (its format and orientation).
bool resample(const image_t& source, u32 width, u32 height, FilterMode filter, pixels_t& out) {
    const pixelinfo_t& info = image_pixelinfo(source);
    if (!pixels_alloc_for_overwrite(out, width, height, info.format, info.orientation)) return false;
    ImageContext context(true);
    return image_blit(context, image_pixels(source), out, filter);
}

// Makes level 1 and holds it in its handle under the level-1 file's name without writing the file:
// the file is written last, once the chain and the histogram are done.
bool hold_level(imageresource_t& level, const string_t& path, const image_t& source, u32 width, u32 height,
                FilterMode filter) {
    imageresource_close(level);
    pixels_t pixels;
    pixels_init(pixels);
    bool ok = resample(source, width, height, filter, pixels) && resource_open_named(level.resource, path);
    image_t* image = nullptr;
    u64 stamp = 0;
    Version version;
    if (ok && imageresource_lock(level, &image, &stamp, &version)) {
        version.renew();
        ok = image_set(*image, IMAGEFORMAT_JPEG, pixels);
        ok = imageresource_unlock(level, ok ? image : nullptr, 0, version) && ok;
    } else {
        ok = false;
    }
    pixels_term(pixels);
    if (!ok) imageresource_close(level);
    return ok;
}

// Writes the held level-1 image to its file through a temporary sibling renamed into place.
void commit_level1(cachedimage_t& obj) {
    imageresource_t& level = obj.levels[1];
    FilepathScope path;
    if (!imageresource_is_valid(level) || !level_path(obj, 1, path)) return;
    pixels_t pixels;
    pixels_init(pixels);
    // A failed save still holds the pixels (stamp 0): this request can show them, and with no
    // marker the next load builds the photo again.
    if (pixels_copy(pixels, image_pixels(*imageresource_get(level))))
        imageresource_save(level, path.path, FILEFLAG_CreateFolders | FILEFLAG_SafeSave, IMAGEFORMAT_JPEG,
                           pixels);
    pixels_term(pixels);
}

// The histogram file's text from the data; false when the writer fails.
bool write_histogram(jsonwriter_t& writer, const histogramdata_t& data, string_t& text) {
    jsonwriter_lock(writer);
    jsonblock_t root;
    bool ok = jsonwriter_begin(writer, JSONTYPE_Object, root, true);
    ok = ok && jsonwriter_add_int_field(writer, s_format, CACHEDIMAGE_HistogramFormat);
    for (const channel_t& channel : s_channels)
        ok = ok && histogram_write_channel(writer, *channel.name, data.values + channel.offset);
    ok = ok && jsonwriter_add_float_field(writer, s_clipped_max_value, data.values[HISTOGRAM_ClippedMax]);
    if (ok) ok = string_copy(text, jsonwriter_end(writer));
    jsonwriter_unlock(writer);
    return ok;
}

// Fills the data from the histogram file's text; false when it is not a format-1 histogram.
bool read_histogram(const string_t& text, histogramdata_t& data) {
    JsonDocument document;
    if (!json_parse(document, text)) return false;
    const jsonvalue_t* root = json_root(document);
    const jsonvalue_t* format = json_member(root, s_format);
    if (json_type(root) != JSONTYPE_Object || json_type(format) != JSONTYPE_Number ||
        json_double(format) != f32(CACHEDIMAGE_HistogramFormat)) {
        return false;
    }
    for (const channel_t& channel : s_channels) {
        if (!histogram_read_channel(root, *channel.name, data.values + channel.offset)) return false;
    }
    const jsonvalue_t* clipped = json_member(root, s_clipped_max_value);
    data.values[HISTOGRAM_ClippedMax] = json_type(clipped) == JSONTYPE_Number ? json_double(clipped) : 0.0f;
    return true;
}

} // namespace

// ---- life cycle ----

void cachedimage_init(cachedimage_t& obj) {
    folder_init(obj.folder);
    filepath_init(obj.path);
    string_init(obj.key);
    obj.max_texture_size = CACHEDIMAGE_MaxTextureSize;
    imageresource_init(obj.source);
    for (imageresource_t& level : obj.levels)
        imageresource_init(level);
}

void cachedimage_term(cachedimage_t& obj) {
    for (imageresource_t& level : obj.levels)
        imageresource_term(level);
    imageresource_term(obj.source);
    string_term(obj.key);
    filepath_term(obj.path);
    folder_term(obj.folder);
}

// ---- building ----

bool cachedimage_load(cachedimage_t& obj, const folder_t& folder, const string_t& photo_path,
                      const string_t& key, u32 max_texture_size) {
    filepath_set(obj.path, photo_path);
    // A photo still being downloaded has no file yet: nothing to decode and nothing wrong; its
    // levels are made when it is saved.
    if (string_is_empty(photo_path)) return false;
    if (!set_target(obj, folder, key, max_texture_size)) return false;

    // The level-1 file marks the photo cached, unless the photo was written again after it.
    FilepathScope marker;
    s64 marker_time = 0;
    s64 photo_time = 0;
    if (level_path(obj, 1, marker) && query_mtime(marker.path, marker_time) &&
        !(query_mtime(obj.path.path, photo_time) && photo_time > marker_time)) {
        return true;
    }

    if (!imageresource_load(obj.source, obj.path.path)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to decode image: %s",
                   filepath_cstr(obj.path));
        return false;
    }
    remove_files(obj);
    cachedimage_make_levels(obj, *imageresource_get(obj.source));
    cachedimage_make_histogram(obj);
    return true;
}

bool cachedimage_build(cachedimage_t& obj, const folder_t& folder, const image_t& image, const string_t& key,
                       u32 max_texture_size) {
    filepath_clear(obj.path);
    imageresource_close(obj.source);
    if (!set_target(obj, folder, key, max_texture_size)) return false;
    if (!image_is_valid(image)) return false;
    remove_files(obj);
    cachedimage_make_levels(obj, image);
    cachedimage_make_histogram(obj);
    return true;
}

void cachedimage_make_levels(cachedimage_t& obj, const image_t& source) {
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    for (imageresource_t& level : obj.levels)
        imageresource_close(level);

    const u32 w = image_pixelinfo(source).width;
    const u32 h = image_pixelinfo(source).height;
    const u32 m = obj.max_texture_size;
    u32 width = w;
    u32 height = h;
    imageresource_t* base = &obj.source;
    FilepathScope path;
    if (w > m || h > m) {
        if (w >= h) {
            width = m;
            height = u32(f32(h) * (f32(m) / f32(w)));
        } else {
            width = u32(f32(w) * (f32(m) / f32(h)));
            height = m;
        }
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Image, "resizing image to max texture size %dx%d -> %dx%d",
                   int(w), int(h), int(width), int(height));
        if (width > 0 && height > 0 && level_path(obj, 0, path))
            cachedimage_save_level(obj.levels[0], path.path, source, width, height, FILTERMODE_Lanczos);
        base = &obj.levels[0];
    }
    const image_t& base_image = imageresource_is_valid(*base) ? *imageresource_get(*base) : source;

    if ((width > CACHEDIMAGE_MinHalvingSize || height > CACHEDIMAGE_MinHalvingSize) && width / 2 > 0 &&
        height / 2 > 0 && level_path(obj, 1, path)) {
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Image, "resizing image for level[%d] -> %dx%d", 1,
                   int(width / 2), int(height / 2));
        hold_level(obj.levels[1], path.path, base_image, width / 2, height / 2, FILTERMODE_Linear);
    }
    for (u32 level = 2; level < CACHEDIMAGE_NumLevels; level++) {
        const imageresource_t& previous = obj.levels[level - 1];
        if (!imageresource_is_valid(previous)) break;
        const image_t& image = *imageresource_get(previous);
        const u32 pw = image_pixelinfo(image).width;
        const u32 ph = image_pixelinfo(image).height;
        // A side that would become 0 ends the chain (photos more than 128 times wider than high).
        if ((pw <= CACHEDIMAGE_MinHalvingSize && ph <= CACHEDIMAGE_MinHalvingSize) || pw / 2 == 0 ||
            ph / 2 == 0)
            break;
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Image, "resizing image for level[%d] -> %dx%d", int(level),
                   int(pw / 2), int(ph / 2));
        if (!level_path(obj, level, path)) break;
        cachedimage_save_level(obj.levels[level], path.path, image, pw / 2, ph / 2, FILTERMODE_Linear);
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "computed %ux%u image thumbnails in: %.2f ms", w, h,
               double(timer_elapsed_float(watch, TimeUnit::Milliseconds)));
}

void cachedimage_make_histogram(cachedimage_t& obj) {
    imageresource_t& level = obj.levels[1];
    if (!imageresource_is_valid(level)) return;
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    const char* photo = string_not_empty(obj.path.path) ? filepath_cstr(obj.path) : string_cstr(obj.key);
    histogram_t histogram;
    histogram_init(histogram);
    if (histogram_compute(histogram, image_pixels(*imageresource_get(level)))) {
        FilepathScope path;
        JsonWriter writer;
        String text;
        if (histogram_path(obj, path) && write_histogram(writer, *histogram.data, text) &&
            file_save_string(path.path, text, FILEFLAG_SafeSave | FILEFLAG_CreateFolders)) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "computed image histogram in: %.2f ms",
                       double(timer_elapsed_float(watch, TimeUnit::Milliseconds)));
        }
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to compute image histogram: %s", photo);
    }
    histogram_release(histogram);
    commit_level1(obj);
}

bool cachedimage_save_level(imageresource_t& level, const string_t& path, const image_t& source, u32 width,
                            u32 height, FilterMode filter) {
    imageresource_close(level);
    pixels_t pixels;
    pixels_init(pixels);
    bool ok =
        resample(source, width, height, filter, pixels) &&
        imageresource_save(level, path, FILEFLAG_CreateFolders | FILEFLAG_SafeSave, IMAGEFORMAT_JPEG, pixels);
    pixels_term(pixels);
    // Pixels held without a file (a failed encode or save) are no level: the chain stops here.
    if (ok && imageresource_stamp(level) == 0) ok = false;
    if (!ok) imageresource_close(level);
    return ok;
}

// ---- handing out ----

u64 cachedimage_level(cachedimage_t& obj, u32 level) {
    QM_ASSERT(level < CACHEDIMAGE_NumLevels);
    if (level >= CACHEDIMAGE_NumLevels) return 0;
    imageresource_t& handle = obj.levels[level];
    if (!imageresource_is_valid(handle)) {
        FilepathScope path;
        if (level_path(obj, level, path)) imageresource_load(handle, path.path);
    }
    if (imageresource_is_valid(handle)) return imageresource_pin(handle);
    if (level != 0) return 0;
    // Level 0 has no file when the photo fits: the photo itself is level 0.
    if (!imageresource_is_valid(obj.source) && string_not_empty(obj.path.path))
        imageresource_load(obj.source, obj.path.path);
    return imageresource_is_valid(obj.source) ? imageresource_pin(obj.source) : 0;
}

u64 cachedimage_histogram(cachedimage_t& obj) {
    FilepathScope path;
    if (!histogram_path(obj, path)) return 0;
    HistogramresourceScope handle;
    if (!resource_open_named(handle.resource, path.path)) return 0;
    histogram_t* histogram = nullptr;
    u64 stamp = 0;
    Version version;
    if (!histogramresource_lock(handle, &histogram, &stamp, &version)) return 0;

    histogramdata_t* data = nullptr;
    bool ok = histogram_lock(*histogram, &data);
    if (ok) {
        String text;
        s64 timestamp = 0;
        ok = file_load_string(path.path, text, &timestamp) && read_histogram(text, *data);
        stamp = u64(timestamp);
        histogram_unlock(*histogram);
    }
    version.renew();
    if (!ok) {
        histogramresource_unlock(handle, nullptr, 0, version);
        return 0;
    }
    if (!histogramresource_unlock(handle, histogram, stamp, version)) return 0;
    return histogramresource_pin(handle);
}

// ---- histogram file channels ----

bool histogram_write_channel(jsonwriter_t& writer, const string_t& name, const f32* values) {
    jsonblock_t channel;
    jsonblock_t list;
    bool ok = jsonwriter_begin_named(writer, JSONTYPE_Object, channel, name, true);
    ok = ok && jsonwriter_add_float_field(writer, s_max_value, values[0]);
    ok = ok && jsonwriter_begin_named(writer, JSONTYPE_Array, list, s_values, true);
    for (u32 i = 1; ok && i < HISTOGRAM_ChannelSize; i++)
        ok = jsonwriter_add_float(writer, values[i]);
    if (ok) jsonwriter_end(writer);
    if (ok) jsonwriter_end(writer);
    return ok;
}

bool histogram_read_channel(const jsonvalue_t* object, const string_t& name, f32* values) {
    const jsonvalue_t* channel = json_member(object, name);
    if (json_type(channel) != JSONTYPE_Object) return false;
    const jsonvalue_t* max_value = json_member(channel, s_max_value);
    const jsonvalue_t* list = json_member(channel, s_values);
    if (max_value == nullptr || json_type(list) != JSONTYPE_Array ||
        json_size(list) != HISTOGRAM_ChannelSize - 1)
        return false;
    values[0] = json_type(max_value) == JSONTYPE_Number ? json_double(max_value) : 0.0f;
    u32 i = 1;
    for (const jsonvalue_t* value = json_next(list, nullptr); value && i < HISTOGRAM_ChannelSize;
         value = json_next(list, value), i++)
        values[i] = json_type(value) == JSONTYPE_Number ? json_double(value) : 0.0f;
    return i == HISTOGRAM_ChannelSize;
}

} // namespace qm
