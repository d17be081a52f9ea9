#pragma once
// Cached photo levels: the reduced copies of a photo that the views show (its texture levels) and
// its histogram, kept as files in the image cache folder so that a photo is decoded only once.
// - Files, relative to the cache folder: "%d/%s_%d.jpeg" (level, key, level) for each level and
//   "histogram/%s_h.json" (key) for the histogram. The key is the photo's uuid; a key from outside
//   is made one safe file-name element first (filename_sanitize), so no file leaves the folder.
// - Level 0 is the photo fitted into max texture size × max texture size (no file when the photo
//   already fits); every further level halves the one before, while that one is wider or taller
//   than 65 pixels, up to level 8. Levels are JPEGs at quality 92 with the photo's orientation in
//   their EXIF data (the pixels are never turned).
// - The level-1 file marks a photo as cached. It is written last, atomically, after every other
//   level and the histogram file, so a build cut short leaves a photo that is built again; and a
//   photo file newer than its level-1 file (a reshot photo) is built again too.
// - A record belongs to one thread (the image thread, or a download thread right after a
//   download); the images and histograms it makes reach other threads as pin ids.

#include "qm/core/base.h"
#include "qm/core/path.h"
#include "qm/image/blit.h"
#include "qm/image/imageresource.h"

namespace qm {

struct image_t;
struct jsonvalue_t;
struct jsonwriter_t;

constexpr u32 CACHEDIMAGE_NumLevels = 9;
constexpr u32 CACHEDIMAGE_MaxTextureSize = 4096;
// A level is halved again only while it is wider or taller than this.
constexpr u32 CACHEDIMAGE_MinHalvingSize = 65;
// The JSON format version of histogram files; a reader accepts no other.
constexpr s64 CACHEDIMAGE_HistogramFormat = 1;

struct cachedimage_t {
    folder_t folder; // the image cache folder
    filepath_t path; // the photo file; empty when built from a decoded image
    string_t key;    // the photo's key, made safe for file names
    u32 max_texture_size = CACHEDIMAGE_MaxTextureSize;
    imageresource_t source; // the decoded photo
    imageresource_t levels[CACHEDIMAGE_NumLevels];
};

// ---- life cycle ----

// Empty folder, path and key, max texture size 4096, the ten image handles initialised.
void cachedimage_init(cachedimage_t& obj);
// Frees folder, path and key and ends the ten handles.
void cachedimage_term(cachedimage_t& obj);

// ---- building ----

// Makes sure the level files and the histogram file of the photo exist: nothing is done when the
// level-1 file exists and the photo file is not newer; otherwise the photo is decoded (logged
// "failed to decode image: %s", Warning, when it cannot be) and everything is built again. A max
// texture size of 0 means 4096. False when the photo had to be decoded and could not be, or when
// the folder is empty or the key unusable (logged); failures of single levels do not count.
bool cachedimage_load(cachedimage_t& obj, const folder_t& folder, const string_t& photo_path,
                      const string_t& key, u32 max_texture_size);
// Writes the levels and the histogram of an image already decoded (the download path), replacing
// any files the key had. False for an empty folder, an unusable key (logged) or an image without
// pixels.
bool cachedimage_build(cachedimage_t& obj, const folder_t& folder, const image_t& image, const string_t& key,
                       u32 max_texture_size);

// The steps of both: levels 0 and 2 to 8 are saved as they are made; level 1 is held in its
// handle (no file yet) for the later levels and the histogram.
void cachedimage_make_levels(cachedimage_t& obj, const image_t& source);
// When level 1 was made: computes its histogram and writes the histogram file (safe save), then
// writes the level-1 file, which marks the photo cached. Logs "computed image histogram in: %.2f
// ms" (Verbose) or "failed to compute image histogram: %s" (Warning).
void cachedimage_make_histogram(cachedimage_t& obj);
// Resamples the whole source to width × height with the filter into new pixels (the source's
// pixel format and orientation) and saves them as a JPEG level file, creating missing folders; the
// file appears under its name only whole and synced (a level is on disk before the level-1 file
// marks the photo cached).
// True when the file was written; otherwise nothing is written and the handle holds nothing.
bool cachedimage_save_level(imageresource_t& level, const string_t& path, const image_t& source, u32 width,
                            u32 height, FilterMode filter);

// ---- handing out ----

// The pin id of a level's image (0 to 8), loaded from its file when the handle holds none; level 0
// falls back to the photo itself when it has no file. 0 when it cannot be had.
u64 cachedimage_level(cachedimage_t& obj, u32 level);
// The pin id of the histogram read from the histogram file into slot 3 of its resource (parsed
// again on every call). A missing or malformed file, a "format" other than 1 or a channel without
// exactly 256 values gives 0 and leaves slot 3 empty.
u64 cachedimage_histogram(cachedimage_t& obj);

// ---- histogram file channels ----

// One channel object {"max_value": values[0], "values": [values[1] .. values[256]]} named `name`
// inside the writer's current object.
bool histogram_write_channel(jsonwriter_t& writer, const string_t& name, const f32* values);
// Reads the channel object `name` of the object into 257 floats. False when it is missing, is not
// an object, has no "max_value" or no "values" array of exactly 256 elements; a non-number reads
// as 0.
bool histogram_read_channel(const jsonvalue_t* object, const string_t& name, f32* values);

// ---- scope holder ----

class CachedimageScope : public cachedimage_t {
public:
    CachedimageScope() { cachedimage_init(*this); }
    ~CachedimageScope() { cachedimage_term(*this); }
    CachedimageScope(const CachedimageScope&) = delete;
    CachedimageScope& operator=(const CachedimageScope&) = delete;
};

} // namespace qm
