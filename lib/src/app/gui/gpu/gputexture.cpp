/*
 * Holds photo pixels and histograms as nanovg images and decides when each is asked for, uploaded
 * and dropped. A draw picks a texture through gpuphoto_best_texture, which marks the wanted level
 * as pending and queues the photo with the tracker. gpuphoto_build_request turns the pending bits
 * into one decode message, and gpuphoto_consume_reply uploads the levels that come back. A bit
 * thus moves from pending to inflight and then to loaded or failed, and gpuphoto_purge takes
 * loaded ones away again by age. All GPU access and the statistics go through gpu_current(), so
 * without a current GPU nothing is queued or uploaded.
 */
#include "qm/app/gui/gpu/gputexture.h"

#include "qm/app/gui/gpu/gpu.h"
#include "app/gui/gpu/gpu_decodemsg.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/msg.h"
#include "qm/core/time.h"
#include "qm/image/image.h"
#include "qm/image/imageresource.h"
#include "qm/image/orientation.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"

#include <QImage>

namespace qm {

// Null without a current GPU; callers then skip the counting but still do their other work.
static gputrackerstats_t* tracker_stats() {
    gpu_t* gpu = gpu_current();
    return gpu ? &gpu->tracker.stats : nullptr;
}

static NVGcontext* nanovg() {
    gpu_t* gpu = gpu_current();
    return gpu ? gpu->nanovg_ctx : nullptr;
}

// ---- textures ----

void gputexture_init(gputexture_t& obj) {
    pixelinfo_init(obj.info);
    obj.view_refcount = 0;
    obj.image = 0;
    obj.last_use = 0;
    obj.num_bytes = 0;
}

// No view may still hold the texture here. The unload comes before the pixel info ends, and a
// texture that was never loaded passes through it without touching the counters.
void gputexture_term(gputexture_t& obj) {
    QM_ASSERT_AS(obj.view_refcount == 0, "obj.view_refcount == 0");
    gputexture_unload(obj);
    pixelinfo_term(obj.info);
}

// Can be called again on an empty texture: the counters change only while an image is loaded, and
// the fields are reset either way. obj.info is kept, so it still tells the last size after an
// unload.
void gputexture_unload(gputexture_t& obj) {
    if (gputexture_is_loaded(obj)) {
        if (NVGcontext* vg = nanovg()) nvgDeleteImage(vg, obj.image);
        if (gputrackerstats_t* stats = tracker_stats()) {
            // Subtracts exactly what gputexture_upload added, which is why num_bytes must not
            // change while the image lives.
            stats->num_textures--;
            stats->texture_bytes -= u64(obj.num_bytes);
        }
    }
    obj.image = 0;
    obj.last_use = 0;
    obj.num_bytes = 0;
}

// Restarts the age that gputexture_purge measures. An upload does not set last_use, so a new
// texture has to be touched or it counts as the oldest possible.
gputexture_t& gputexture_touch(gputexture_t& obj) {
    obj.last_use = time_now_us();
    return obj;
}

s32 gputexture_image(const gputexture_t& obj) {
    QM_ASSERT_AS(gputexture_is_loaded(obj), "gputexture_is_loaded(obj)");
    return obj.image;
}

bool gputexture_load_resource(gputexture_t& obj, u64 resource_id) {
    QM_ASSERT_AS(obj.view_refcount == 0, "obj.view_refcount == 0");
    ImageresourceScope resource;
    if (!imageresource_acquire(resource, resource_id)) return false;
    const image_t* image = imageresource_get(resource);
    // The result is kept in a variable so that the resource is released on failure too. The
    // release must follow the upload, which reads the pixels straight from the resource's buffer.
    const bool ok = image && gputexture_upload(obj, *image);
    imageresource_release(resource);
    return ok;
}

// The pixels as a QImage of their own format over the bytes (no copy); null for a format that is
// not uploaded.
static QImage wrap_pixels(const u8* bytes, u32 width, u32 height, u64 stride, PixelFormat format) {
    QImage::Format qformat = QImage::Format_Invalid;
    switch (format) {
    case PIXELFORMAT_RGB_888:
        qformat = QImage::Format_RGB888;
        break;
    case PIXELFORMAT_RGBA_8888:
        qformat = QImage::Format_RGBA8888;
        break;
    case PIXELFORMAT_L_8:
        qformat = QImage::Format_Grayscale8;
        break;
    default:
        QM_ASSERT_FAIL("false");
        return QImage();
    }
    return QImage(bytes, int(width), int(height), qsizetype(stride), qformat);
}

// Creates the image on the first call and overwrites it in place on later calls with equal pixel
// info. False means nothing was uploaded; if the pixel info had changed, the old image is gone by
// then.
bool gputexture_upload(gputexture_t& obj, const image_t& image) {
    const pixelinfo_t& info = image_pixelinfo(image);
    // nvgUpdateImage takes no size and rewrites the image at the size it was created with, so
    // other dimensions need a new image.
    if (gputexture_is_loaded(obj) && pixelinfo_differs(info, obj.info)) gputexture_unload(obj);

    const pixels_t& pixels = image_pixels(image);
    const u32 width = info.width;
    const u32 height = info.height;
    const u32 bpp = pixelformat_bytes_per_pixel(info.format);
    const u64 num_bytes = pixels_num_bytes(pixels);
    // The stride the buffer holds (its bytes over its rows): padded rows are not expected.
    const u64 stride = height ? num_bytes / height : 0;
    // For 100x50 RGB pixels in 15000 bytes the stride is 15000 / 50 = 300 = 100 * 3. The check
    // below turns away shorter rows, which would make the QImage read past the buffer.
    QM_ASSERT_AS(stride == u64(width) * bpp, "stride == width * bpp");
    const u8* bytes = pixels.buffer.ptr;
    if (!bytes || width == 0 || height == 0 || stride < u64(width) * bpp) return false;

    QImage wrapped = wrap_pixels(bytes, width, height, stride, info.format);
    if (wrapped.isNull()) return false;
    // Packed RGBA rows for the back end: converted, or copied when only the stride differs.
    QImage rgba;
    if (wrapped.format() != QImage::Format_RGBA8888) {
        rgba = wrapped.convertToFormat(QImage::Format_RGBA8888);
    } else if (qsizetype(stride) != qsizetype(width) * 4) {
        rgba = wrapped.copy();
    } else {
        // Shares the caller's bytes instead of copying them, so the image must stay alive until
        // the nanovg call below has returned.
        rgba = wrapped;
    }
    // nanovg is given only width and height, so rows have to follow each other without gaps: 400
    // bytes each for a width of 100.
    if (rgba.isNull() || rgba.bytesPerLine() != qsizetype(width) * 4) return false;

    NVGcontext* vg = nanovg();
    if (!vg) return false;
    gputrackerstats_t* stats = tracker_stats();
    if (!gputexture_is_loaded(obj)) {
        const s32 id = nvgCreateImageRGBA(vg, s32(width), s32(height), 0, rgba.constBits());
        if (id == 0) return false;
        obj.image = id;
        obj.info = info;
        // Counts the source bytes, not the converted ones: the 100x50 RGB image enters as 15000
        // although 20000 bytes of RGBA are handed over.
        obj.num_bytes = s64(num_bytes);
        if (stats) {
            stats->num_textures++;
            stats->texture_bytes += num_bytes;
            stats->num_uploads++;
        }
    } else {
        // The pixel info is unchanged here, so the texture count and texture_bytes stay as they
        // are and only the upload counters grow.
        nvgUpdateImage(vg, obj.image, rgba.constBits());
        if (stats) stats->num_uploads++;
    }
    if (stats) stats->uploaded_bytes += num_bytes;
    return true;
}

// Drops the texture only if no view holds it and its last use is strictly before the limit, in
// microseconds. A limit of the largest s64 therefore takes any unheld texture that was used
// earlier than that.
bool gputexture_purge(gputexture_t& obj, s64 limit) {
    if (!gputexture_is_loaded(obj) || obj.view_refcount != 0 || !(obj.last_use < limit)) return false;
    gputexture_unload(obj);
    return true;
}

// ---- histogram images ----

void gpuhistogramimage_unload(gpuhistogramimage_t& obj) {
    if (obj.image != 0) {
        if (NVGcontext* vg = nanovg()) nvgDeleteImage(vg, obj.image);
    }
    // The source has to be let go before the assignment below overwrites it with an empty one.
    histogram_release(obj.source);
    obj = gpuhistogramimage_t{};
}

// ---- photos ----

static void gpuphoto_term(gpuphoto_t& obj) {
    QM_ASSERT_AS(obj.histogram_refcount == 0, "histogram_refcount == 0");
    for (gputexture_t& level : obj.levels)
        gputexture_term(level);
    for (gpuhistogramimage_t& image : obj.histogram_images)
        gpuhistogramimage_unload(image);
    filepath_term(obj.path);
    string_term(obj.uuid);
    histogram_release(obj.histogram);
}

gpuphoto_t* gpuphoto_new() {
    gpuphoto_t* obj = memory_new<gpuphoto_t>(make_tag("tex"), 0);
    if (!obj) return nullptr;
    // Ends the record before its destructor runs (in place of memory_new's own release function).
    memory_set_atfree(obj, nullptr, nullptr);
    memory_set_atfree(
        obj,
        [](void* p, void*) {
            auto* photo = static_cast<gpuphoto_t*>(p);
            gpuphoto_term(*photo);
            photo->~gpuphoto_t();
        },
        nullptr);
    filepath_init(obj->path);
    string_init(obj->uuid);
    histogram_init(obj->histogram);
    for (gputexture_t& level : obj->levels)
        gputexture_init(level);
    return obj;
}

void gpuphoto_free(gpuphoto_t* obj) {
    if (obj) memory_free(obj);
}

// Leaves the object untouched when the record is not valid, so after gpuphoto_set_photo the
// photoId may still be invalid.
static void read_record(gpuphoto_t& obj, PhotoId photoId) {
    const PhotoRecord record = SchemaContext().getPhoto(photoId);
    if (!record.isValid()) return;
    obj.photoId = record.id;
    obj.is_image = record.is_image;
    filepath_set(obj.path, record.filename);
    string_copy(obj.uuid, record.uuid);
}

void gpuphoto_set_photo(gpuphoto_t& obj, PhotoId photoId) {
    QM_ASSERT_AS(obj.photoId.isValid() == false, "obj.photoId.isValid() == false");
    QM_ASSERT_AS(photoId.isValid(), "photoId.isValid()");
    if (!photoId.isValid()) return;
    read_record(obj, photoId);
}

void gpuphoto_refresh(gpuphoto_t& obj) {
    if (!obj.photoId.isValid()) return;
    read_record(obj, obj.photoId);
    obj.failed = 0;
    // A request that is still out was built from the old record. Marking its bits stale keeps
    // gpuphoto_consume_reply from recording them as failed, so they can be asked for again.
    obj.stale = obj.inflight;
}

// The photoId stays invalid, which marks the object as a plain file: gpuphoto_request then skips
// the is_image test, and gpuphoto_best_texture uses level 0 only.
void gpuphoto_set_file(gpuphoto_t& obj, const string_t& path) {
    QM_ASSERT_AS(obj.photoId.isValid() == false, "obj.photoId.isValid() == false");
    filepath_set(obj.path, path);
    string_set_uuid(obj.uuid);
}

// Works the bits out from the real state: bit n for level n, plus the histogram bit. obj.loaded is
// a stored copy that must agree with it whenever a request is made.
u32 gpuphoto_loadedbits(const gpuphoto_t& obj) {
    u32 bits = 0;
    for (u32 n = 0; n < GPUPHOTO_NumLevels; ++n)
        if (gputexture_is_loaded(obj.levels[n])) bits |= 1u << n;
    if (histogram_is_valid(obj.histogram)) bits |= GPUPHOTO_HistogramBit;
    return bits;
}

void gpuphoto_request(gpuphoto_t& obj, u32 bits) {
    QM_ASSERT_AS(obj.loaded == gpuphoto_loadedbits(obj), "obj.loaded == gpuphoto_loadedbits(obj)");
    if (obj.photoId.isValid() && !obj.is_image) return;
    // One overlapping bit drops the whole call, so callers pass a single bit at a time. While a
    // request is out nothing new is accepted; the draw of a later frame asks again. Failed bits
    // stay blocked until gpuphoto_refresh clears them.
    if ((bits & (obj.loaded | obj.pending | obj.failed)) != 0 || obj.inflight != 0) return;
    // The photo enters the queue only with its first pending bit, so it is listed once however
    // many bits follow. If the tracker refuses, pending stays 0 and the next call tries again.
    if (obj.pending == 0) {
        gpu_t* gpu = gpu_current();
        if (!gpu || !gputracker_enqueue(gpu->tracker, &obj)) return;
    }
    obj.pending |= bits;
}

gputexture_t& gpuphoto_level0(gpuphoto_t& obj) {
    gpuphoto_request(obj, 1u);
    return obj.levels[0];
}

// Picks the smallest level that is still at least as wide as the display, with each level halving
// the one before. For 4096x2048 and a limit of 2048, level 0 is 2048x1024 and the highest level is
// 5, since 33 << 5 = 1056 fits in 2048 and 33 << 6 = 2112 does not. At a display width of 500 the
// widths 1024 and 512 suffice but 256 does not, so the result is level 2.
u32 gpuphoto_wanted_level(u32 width, u32 height, u32 max_texture_size, Orientation orientation,
                          f32 display_width) {
    const u32 m = max_texture_size;
    if (width > m || height > m) {
        if (width < height) {
            width = u32(f32(width) * (f32(m) / f32(height)));
            height = m;
        } else {
            height = u32(f32(height) * (f32(m) / f32(width)));
            width = m;
        }
    }
    // With swapped axes the image's height runs along the display's width, so that side is the one
    // to compare.
    u32 compared = orientation_swaps_axes(orientation) ? height : width;
    const u32 side = width > height ? width : height;
    u32 highest = 0;
    if (side > 65) {
        for (u32 n = 1; n <= 8; ++n)
            if (side >= (33u << n)) highest = n;
    }
    // Also the way out for a limit of 0, which scales both sides to 0. The loop below needs
    // highest to be at least 1, or its equality test would be passed over.
    if (highest == 0) return 0;
    u32 level = 0;
    for (;;) {
        compared >>= 1;
        if (f32(compared) < display_width) return level;
        ++level;
        if (level == highest) return level;
    }
}

// Asks for the level that fits and returns the best one present meanwhile. The result may be an
// unloaded level 0, so the caller has to check before using its image.
gputexture_t& gpuphoto_best_texture(gpuphoto_t& obj, const Rect2& display, Orientation orientation) {
    if (!obj.photoId.isValid() || !obj.is_image) return gpuphoto_level0(obj);
    if (obj.width == 0 && obj.height == 0) {
        const PhotoRecord record = SchemaContext().getPhoto(obj.photoId);
        obj.width = record.width;
        obj.height = record.height;
        // Level 0 is requested because its arrival sets width and height from the real pixels.
        gpuphoto_request(obj, 1u);
    }
    gpu_t* gpu = gpu_current();
    const u32 limit = gpu ? gpu_max_texture_size(*gpu) : 0;
    const u32 level = gpuphoto_wanted_level(obj.width, obj.height, limit, orientation, display.width());
    gpuphoto_request(obj, 1u << level);
    // Sharper levels are tried first, from the wanted one down to 1, then coarser ones; level 0 is
    // the last resort when a higher level was wanted.
    for (u32 n = level; n >= 1; --n)
        if (gputexture_is_loaded(obj.levels[n])) return obj.levels[n];
    for (u32 n = level; n < GPUPHOTO_NumLevels; ++n)
        if (gputexture_is_loaded(obj.levels[n])) return obj.levels[n];
    return obj.levels[0];
}

// Null until the reply has brought the histogram. The pointer refers into the photo, and a purge
// may release the data unless histogram_refcount is held.
const histogram_t* gpuphoto_histogram(gpuphoto_t& obj) {
    gpuphoto_request(obj, GPUPHOTO_HistogramBit);
    obj.histogram_last_use = time_now_us();
    return histogram_is_valid(obj.histogram) ? &obj.histogram : nullptr;
}

// True when no level and no histogram is left, which tells the tracker to take the photo off its
// loaded list.
bool gpuphoto_purge(gpuphoto_t& obj, s64 limit) {
    for (u32 n = 0; n < GPUPHOTO_NumLevels; ++n) {
        gputexture_t& level = obj.levels[n];
        const u32 width = level.info.width;
        const u32 height = level.info.height;
        if (gputexture_purge(level, limit))
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, "purged GPU texture %u (%ux%u): %s", n, width,
                       height, string_cstr(filepath_name(obj.path)));
    }
    if (histogram_is_valid(obj.histogram) && obj.histogram_last_use < limit && obj.histogram_refcount == 0) {
        obj.histogram_last_use = 0;
        histogram_release(obj.histogram);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, "purged GPU histogram: %s",
                   string_cstr(filepath_name(obj.path)));
    }
    // A histogram image drawn in the running frame is still to be flushed.
    const gpu_t* gpu = gpu_current();
    const u64 frame = gpu ? gpu->frames : 0;
    for (gpuhistogramimage_t& image : obj.histogram_images) {
        const bool stale = !histogram_is_valid(obj.histogram) || image.last_use < limit;
        if (image.image != 0 && stale && !(gpu && gpu->is_active && image.frame == frame))
            gpuhistogramimage_unload(image);
    }
    // Must be brought up to date after the unloads, or gpuphoto_request would take a purged level
    // for loaded and never fetch it again.
    obj.loaded = gpuphoto_loadedbits(obj);
    return obj.loaded == 0;
}

// ---- the decode request ----

bool gpuphoto_build_request(gpuphoto_t& obj, msgbuilder_t& builder, u32 max_texture_size, msg_t** out) {
    QM_ASSERT_AS(obj.pending != 0, "obj.pending != 0");
    const u32 pending = obj.pending;
    // Cleared before anything can fail, so a failed build leaves the photo free to be asked for
    // and queued again.
    obj.pending = 0;
    if (pending == 0) return false;
    bool ok = msgbuilder_begin(builder, decodemsg::DecodeImage, MSGDATATYPE_Object) &&
              msgbuilder_add_str(builder, decodemsg::ImageFilename, filepath_string(obj.path)) &&
              msgbuilder_add_str(builder, decodemsg::ImageUUID, obj.uuid) &&
              msgbuilder_add_u32(builder, decodemsg::MaxTextureSize, max_texture_size);
    for (u32 n = 0; ok && n < GPUPHOTO_NumLevels; ++n)
        if (pending & (1u << n)) ok = msgbuilder_add_bool(builder, u16(decodemsg::LoadTexture0 + n), true);
    if (ok && (pending & GPUPHOTO_HistogramBit))
        ok = msgbuilder_add_bool(builder, decodemsg::GenerateHistogram, true);
    ok = ok && msgbuilder_end(builder, out);
    // Set only for a finished message. If sending then fails, the tracker resets it, since no
    // reply will come to do so.
    if (ok) obj.inflight = pending;
    return ok;
}

// One text per level: each names its level in the text itself.
static const char* const created_texts[GPUPHOTO_NumLevels] = {
    "created GPU texture 0 (%ux%u): %s", "created GPU texture 1 (%ux%u): %s",
    "created GPU texture 2 (%ux%u): %s", "created GPU texture 3 (%ux%u): %s",
    "created GPU texture 4 (%ux%u): %s", "created GPU texture 5 (%ux%u): %s",
    "created GPU texture 6 (%ux%u): %s", "created GPU texture 7 (%ux%u): %s",
    "created GPU texture 8 (%ux%u): %s",
};

bool gpuphoto_consume_reply(gpuphoto_t& obj, const msg_t* msg) {
    QM_ASSERT_AS(msg_id(msg) == decodemsg::DecodeImage, "msg_id(msg) == IMAGEMSG_DecodeImage");
    const u32 before = obj.loaded;
    u32 marked = 0;
    // A refusal leaves marked at 0, so everything that was requested ends up as failed below.
    if (!msg_is_nack(msg) && msg_id(msg) == decodemsg::DecodeImage) {
        const msgdata_t* data = msg_data(msg);
        for (u32 n = 0; n < GPUPHOTO_NumLevels; ++n) {
            u64 id = 0;
            // A level without an id in the reply is skipped and not marked, and so counts as
            // failed if it was asked for.
            if (!msgdata_find_u64(data, nullptr, u16(decodemsg::TextureID0 + n), id)) continue;
            gputexture_t& level = obj.levels[n];
            if (!gputexture_load_resource(level, id)) continue;
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, created_texts[n], level.info.width,
                       level.info.height, string_cstr(filepath_name(obj.path)));
            marked |= 1u << n;
        }
        u64 id = 0;
        if (msgdata_find_u64(data, nullptr, decodemsg::HistogramID, id)) {
            HistogramresourceScope resource;
            if (histogramresource_acquire(resource, id)) {
                QM_ASSERT_AS(obj.histogram_refcount == 0, "obj.histogram_refcount == 0");
                if (const histogram_t* histogram = histogramresource_get(resource)) {
                    // Copied while the resource is still held; the release below ends access to
                    // the original.
                    histogram_copy(obj.histogram, *histogram);
                    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, "created GPU histogram: %s",
                               string_cstr(filepath_name(obj.path)));
                    marked |= GPUPHOTO_HistogramBit;
                }
                histogramresource_release(resource);
            }
        }
    }
    if (gputexture_is_loaded(obj.levels[0])) {
        obj.width = obj.levels[0].info.width;
        obj.height = obj.levels[0].info.height;
    }
    obj.loaded |= marked;
    // With inflight 0b11, stale 0 and only level 0 delivered, failed gains 0b10. After a refresh
    // stale is 0b11 as well, so nothing is added and level 1 may be requested again. Delivered
    // bits lose any earlier failure.
    obj.failed = (obj.failed | (obj.inflight & ~obj.stale)) & ~marked;
    obj.inflight = 0;
    obj.stale = 0;
    QM_ASSERT_AS(obj.loaded == gpuphoto_loadedbits(obj), "obj.loaded == gpuphoto_loadedbits(obj)");
    // True only for the step from nothing loaded to something loaded, the moment the tracker adds
    // the photo to its loaded list.
    return before == 0 && obj.loaded != 0;
}

} // namespace qm
