#pragma once
// GPU textures and photo levels.
// - gputexture_t is one uploaded image (a photo level or a live-view frame) in the NanoVG context
//   of the GPU context (gpu.h); it lives inside its photo or camera object. Image id 0 means not
//   loaded. A zero-initialised texture is an unloaded one.
// - gpuphoto_t is one photo on the GPU side: its nine level textures (level 0 is the photo at full
//   size fitted to the texture limit, each further level halves it) and its histogram, with a bit
//   per item (bit n = level n, bit 9 = the histogram) for what is loaded, asked for this frame
//   (pending), asked of the image thread (in flight) and what a reply did not deliver (failed,
//   never asked again until the photo's record changes). A photo object without a record id is an
//   asset: a file outside the catalogue.
// - Everything here runs on the GUI thread with a canvas's OpenGL context current. Photo objects are
//   blocks of tag "tex" owned by the tracker (gputracker.h); a texture is unloaded before it ends.
// - Log lines: category Graphics, level Verbose.

#include "qm/core/base.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/image/geometry.h"
#include "qm/image/histogram.h"
#include "qm/image/pixels.h"
#include "qm/schema/recordid.h"

namespace qm {

struct image_t;
struct msg_t;
struct msgbuilder_t;

constexpr u32 GPUPHOTO_NumLevels = 9;
constexpr u32 GPUPHOTO_HistogramBit = 1u << 9;

struct gputexture_t {
    pixelinfo_t info{};    // of the uploaded pixels
    s32 view_refcount = 0; // canvases that drew it in their current frame
    s32 image = 0;         // NanoVG image id; 0 = not loaded
    s64 last_use = 0;      // wall-clock microseconds of the last gputexture_touch
    s64 num_bytes = 0;     // size of the source pixel buffer
};

// A photo's histogram drawn once into a small texture (premultiplied RGBA, holding what the curves
// add to the pixels beneath) for one rectangle size, device pixel ratio and position within a device
// pixel, so later frames show it as one textured rectangle (gpunanovg_draw_photo_histogram). It
// holds a reference on the histogram it shows, so a different histogram never has the same data.
constexpr u32 GPUPHOTO_NumHistogramImages = 2;

struct gpuhistogramimage_t {
    histogram_t source{}; // the histogram drawn
    s32 image = 0;        // NanoVG image id; 0 = none
    s32 width = 0;        // texture pixels
    s32 height = 0;
    f32 rect_width = 0.0f; // the histogram rectangle in logical pixels
    f32 rect_height = 0.0f;
    f32 offset_x = 0.0f; // the rectangle's top-left corner in the texture's device pixels
    f32 offset_y = 0.0f;
    f32 pixel_ratio = 0.0f;
    u64 frame = 0;    // gpu_t frame that last drew it
    s64 last_use = 0; // wall-clock microseconds of its last drawing
};

struct gpuphoto_t {
    PhotoId photoId;       // invalid for an asset
    bool is_image = false; // from the record; a catalogue photo that is not an image loads nothing
    u32 loaded = 0;        // always gpuphoto_loadedbits
    u32 pending = 0;       // asked for this frame, not yet sent
    u32 inflight = 0;      // sent and not yet answered
    u32 failed = 0;        // a reply did not deliver them
    u32 stale = 0;         // in flight when the record was read again: their failure is not kept
    u32 width = 0;         // from the record; after a reply, level 0's size
    u32 height = 0;
    s32 histogram_refcount = 0;
    s64 histogram_last_use = 0;
    histogram_t histogram{};
    filepath_t path{}; // the record's filename, or the asset's file
    string_t uuid{};   // the image cache's key
    gputexture_t levels[GPUPHOTO_NumLevels]{};
    gpuhistogramimage_t histogram_images[GPUPHOTO_NumHistogramImages]{};
};

// ---- textures ----

// Everything 0.
void gputexture_init(gputexture_t& obj);
// Checks "obj.view_refcount == 0", unloads, ends the pixel information.
void gputexture_term(gputexture_t& obj);
// Deletes the NanoVG image when loaded and takes it out of the tracker's statistics; id, last use
// and byte size become 0.
void gputexture_unload(gputexture_t& obj);
inline bool gputexture_is_loaded(const gputexture_t& obj) {
    return obj.image != 0;
}
// Stamps the last use with now; producers call it for every texture they draw.
gputexture_t& gputexture_touch(gputexture_t& obj);
// The NanoVG image id (checks it is loaded).
s32 gputexture_image(const gputexture_t& obj);
// Uploads the decoded image pinned under the image-cache id (acquired and released here). False
// when the id opens nothing or the upload fails.
bool gputexture_load_resource(gputexture_t& obj, u64 resource_id);
// Uploads the image's pixels: in place when the pixel information is unchanged, else the texture
// is made anew. RGB, RGBA and grey pixels are converted to RGBA; other formats fail (reported).
// Rows must be packed; padded rows are reported and still uploaded row by row.
bool gputexture_upload(gputexture_t& obj, const image_t& image);
// Unloads when loaded, drawn by no canvas now and last used strictly before the limit
// (microseconds); true when it unloaded.
bool gputexture_purge(gputexture_t& obj, s64 limit);

// ---- histogram images ----

// Deletes the image (when loaded) and drops the held histogram; everything 0 afterwards.
void gpuhistogramimage_unload(gpuhistogramimage_t& obj);

// ---- photos ----

// A new photo object (tag "tex", id invalid, nothing loaded); null when out of memory.
gpuphoto_t* gpuphoto_new();
// Drops a reference; the last one ends the photo (checks "histogram_refcount == 0").
void gpuphoto_free(gpuphoto_t* obj);
// Takes id, is_image, filename and uuid from the catalogue's record of the photo.
void gpuphoto_set_photo(gpuphoto_t& obj, PhotoId photoId);
// Reads id, is_image, filename and uuid again and forgets the failed bits: the photo's file may
// have been written since (a photo asked for before it was saved). A request in flight then may
// have looked before the file was there: what it does not deliver is not marked failed either.
// Loaded levels stay.
void gpuphoto_refresh(gpuphoto_t& obj);
// An asset: the file and a new random uuid.
void gpuphoto_set_file(gpuphoto_t& obj, const string_t& path);
// Asks for the bits (bit n = level n, bit 9 = histogram) unless any of them is loaded, pending or
// failed, or a request of this photo is in flight. The first bit asked for in a frame queues the
// photo with the tracker, which may refuse (asked again next frame).
void gpuphoto_request(gpuphoto_t& obj, u32 bits);
// Asks for level 0; its texture, loaded or not.
gputexture_t& gpuphoto_level0(gpuphoto_t& obj);
// Asks for the level that suits a display rectangle (its width compared with the photo's side
// under the orientation) and returns the best loaded texture: the wanted level, then finer levels
// down to 1, then coarser ones, then level 0 (loaded or not).
gputexture_t& gpuphoto_best_texture(gpuphoto_t& obj, const Rect2& display, Orientation orientation);
// The wanted level of a photo of width × height under the texture limit for a display width.
u32 gpuphoto_wanted_level(u32 width, u32 height, u32 max_texture_size, Orientation orientation,
                          f32 display_width);
// Asks for the histogram and stamps its use; the histogram, or null while none is held.
const histogram_t* gpuphoto_histogram(gpuphoto_t& obj);
// Bit n for every loaded level n, bit 9 when a histogram is held.
u32 gpuphoto_loadedbits(const gpuphoto_t& obj);
// Unloads the levels and the histogram unused since before the limit (logged), and the histogram
// images with the histogram or unused since before the limit and not drawn in the running frame;
// true when nothing is loaded any more.
bool gpuphoto_purge(gpuphoto_t& obj, s64 limit);

// ---- the decode request ----

// Builds the DecodeImage request of the pending bits into the locked builder; on success the
// in-flight bits become the pending ones. The pending bits are 0 afterwards in every case.
bool gpuphoto_build_request(gpuphoto_t& obj, msgbuilder_t& builder, u32 max_texture_size, msg_t** out);
// Uploads the levels and takes the histogram a reply names; what was in flight and did not arrive
// is marked failed. True when the photo got its first loaded item.
bool gpuphoto_consume_reply(gpuphoto_t& obj, const msg_t* msg);

} // namespace qm
