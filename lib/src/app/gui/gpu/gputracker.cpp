#include "qm/app/gui/gpu/gputracker.h"

#include "qm/app/gui/gpu/gpu.h"
#include "app/gui/gpu/gpu_decodemsg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/imageresource.h"
#include "qm/schema/schema_context.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace qm {

using gputask_t = task_t<gpuphoto_t*>;

static bool list_remove(array_t<gpuphoto_t*>& list, const gpuphoto_t* photo) {
    for (u64 i = 0; i < array_size(list); ++i) {
        if (array_get(list, i) == photo) {
            array_remove(list, i, 1);
            return true;
        }
    }
    return false;
}

static bool list_contains(const array_t<gpuphoto_t*>& list, const gpuphoto_t* photo) {
    for (gpuphoto_t* const& p : list)
        if (p == photo) return true;
    return false;
}

// ---- life cycle ----

void gputracker_init(gputracker_t& obj) {
    obj.cameras.clear();
    obj.photos.clear();
    array_init(obj.assets);
    array_init(obj.photos_loaded);
    array_init(obj.photos_pending);
    array_init(obj.deleted_assets);
    obj.requests = tasktracker_t<gpuphoto_t*>{};
    msgnode_init(obj.node);
    msgbuilder_init(obj.builder);
    obj.age_limit = 10;
    obj.load_limit = 4;
    obj.stats = gputrackerstats_t{};
    obj.is_started = false;
}

// Frees every camera and photo object and every released asset, and empties the lists; the live
// assets stay with their owners.
static void free_objects(gputracker_t& obj) {
    for (auto& entry : obj.cameras)
        gpucamera_free(entry.second);
    for (auto& entry : obj.photos)
        gpuphoto_free(entry.second);
    for (gpuphoto_t* asset : obj.deleted_assets)
        gpuphoto_free(asset);
    obj.cameras.clear();
    obj.photos.clear();
    array_clear(obj.photos_loaded);
    array_clear(obj.photos_pending);
    array_clear(obj.deleted_assets);
}

// Serves the calling thread's messages until the image thread has answered every request the node
// sent, or the time limit passed. The late replies carry pinned levels that only their handling
// lets go. False when replies are still owed.
static bool await_replies(gputracker_t& obj, s64 limit_ms) {
    if (!obj.node.channel || msgnode_num_outstanding(obj.node) == 0) return true;
    const u64 start = time_ticks();
    for (;;) {
        const s64 spent = time_from_ticks(time_ticks() - start, TimeUnit::Milliseconds);
        if (msgnode_num_outstanding(obj.node) == 0) return true;
        if (spent >= limit_ms) break;
        msg_poll(limit_ms - spent, TimeUnit::Milliseconds);
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "GPU photo replies not received: %llu",
               (unsigned long long)msgnode_num_outstanding(obj.node));
    return false;
}

void gputracker_term(gputracker_t& obj) {
    // Objects made while no canvas was attached (an offscreen run, a window never shown) hold no GPU
    // state: they go as at a discard, and the replies owed since the last discard are served. With a
    // canvas still attached everything left is reported below.
    if (!obj.is_started) {
        free_objects(obj);
        await_replies(obj, GPUTRACKER_ReplyWaitMs);
    }
    QM_ASSERT_AS(obj.cameras.empty(), "obj.cameras.empty()");
    QM_ASSERT_AS(obj.photos.empty(), "obj.photos.empty()");
    QM_ASSERT_AS(array_is_empty(obj.assets), "array_is_empty(obj.assets)");
    QM_ASSERT_AS(array_is_empty(obj.photos_loaded), "array_is_empty(obj.photos_loaded)");
    QM_ASSERT_AS(array_is_empty(obj.photos_pending), "array_is_empty(obj.photos_pending)");
    QM_ASSERT_AS(array_is_empty(obj.deleted_assets), "array_is_empty(obj.deleted_assets)");
    QM_ASSERT_AS(array_is_empty(obj.requests.tasks), "array_is_empty(obj.requests.tasks)");
    free_objects(obj);
    for (gputask_t* task : obj.requests.tasks)
        task_cancel(task);
    while (array_not_empty(obj.requests.tasks))
        tasktracker_discard(obj.requests, array_get(obj.requests.tasks, 0));
    tasktracker_term(obj.requests);
    array_term(obj.assets);
    array_term(obj.photos_loaded);
    array_term(obj.photos_pending);
    array_term(obj.deleted_assets);
    if (obj.node.channel) msgnode_detach(obj.node);
    msgnode_term(obj.node);
    msgbuilder_term(obj.builder);
    obj.agelimit_key.unbind();
    obj.loadlimit_key.unbind();
    obj.is_started = false;
}

void gputracker_start(gputracker_t& obj) {
    obj.agelimit_key.bind(String("qmtarnwell.texture_agelimit"), String("10"));
    obj.loadlimit_key.bind(String("qmtarnwell.texture_loadlimit"), String("4"));
    msgnode_set_name(msgnode_id(obj.node), String("gpu"));
    if (!obj.node.channel) msgnode_attach(obj.node, gputracker_handle_reply, &obj);
    obj.is_started = true;
}

// Lets go of a live asset's GPU state without freeing it: its owner still holds it.
static void unload_asset(gpuphoto_t& asset) {
    for (gputexture_t& level : asset.levels)
        gputexture_unload(level);
    histogram_release(asset.histogram);
    asset.histogram_last_use = 0;
    asset.loaded = 0;
    asset.pending = 0;
    asset.inflight = 0;
    asset.stale = 0;
}

void gputracker_discard(gputracker_t& obj) {
    const u64 outstanding = array_size(obj.requests.tasks);
    if (outstanding != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "discarding %llu GPU photo requests",
                   (unsigned long long)outstanding);
    for (gputask_t* task : obj.requests.tasks)
        task_cancel(task);
    while (array_not_empty(obj.requests.tasks))
        tasktracker_discard(obj.requests, array_get(obj.requests.tasks, 0));

    free_objects(obj);
    for (gpuphoto_t* asset : obj.assets)
        unload_asset(*asset);
    array_clear(obj.assets);
    // The node stays attached while the image thread still owes replies: their pinned levels are
    // let go by the reply handler as they come (the node leaves with the last one, or at the end).
    if (obj.node.channel && msgnode_num_outstanding(obj.node) == 0) msgnode_detach(obj.node);
    obj.is_started = false;
}

// ---- objects ----

gpucamera_t* gputracker_camera(gputracker_t& obj, s64 camera_id) {
    if (camera_id < 1) return nullptr;
    auto found = obj.cameras.find(camera_id);
    if (found != obj.cameras.end()) return found->second;
    gpucamera_t* camera = gpucamera_new();
    if (!camera) return nullptr;
    camera->camera_id = camera_id;
    obj.cameras.emplace(camera_id, camera);
    return camera;
}

gpuphoto_t* gputracker_photo(gputracker_t& obj, s64 photo_id) {
    if (photo_id < 1) return nullptr;
    auto found = obj.photos.find(photo_id);
    if (found != obj.photos.end()) return found->second;
    if (!SchemaContext().getPhoto(PhotoId(photo_id)).isValid()) return nullptr;
    gpuphoto_t* photo = gpuphoto_new();
    if (!photo) return nullptr;
    gpuphoto_set_photo(*photo, PhotoId(photo_id));
    obj.photos.emplace(photo_id, photo);
    return photo;
}

void gputracker_photo_changed(gputracker_t& obj, s64 photo_id) {
    auto found = obj.photos.find(photo_id);
    if (found != obj.photos.end()) gpuphoto_refresh(*found->second);
}

gpuphoto_t* gputracker_new_asset(gputracker_t& obj) {
    gpuphoto_t* asset = gpuphoto_new();
    if (!asset) return nullptr;
    if (!array_append(obj.assets, asset)) {
        gpuphoto_free(asset);
        return nullptr;
    }
    return asset;
}

void gputracker_release_asset(gputracker_t& obj, gpuphoto_t* asset) {
    if (!asset) return;
    const bool ok = list_remove(obj.assets, asset);
    QM_ASSERT(ok);
    if (!list_contains(obj.deleted_assets, asset)) array_append(obj.deleted_assets, asset);
}

// ---- per frame ----

bool gputracker_enqueue(gputracker_t& obj, gpuphoto_t* photo) {
    if (array_size(obj.photos_pending) > obj.load_limit) return false;
    if (msgnode_num_outstanding(obj.node) > obj.load_limit) return false;
    return array_append(obj.photos_pending, photo);
}

static bool parse_u32(const string_t& text, u32& out) {
    const char* begin = string_cstr(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || *end != '\0' || errno != 0 || value > std::numeric_limits<u32>::max() ||
        begin[0] == '-')
        return false;
    out = u32(value);
    return true;
}

static bool parse_s64(const string_t& text, s64& out) {
    const char* begin = string_cstr(text);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || errno != 0) return false;
    out = s64(value);
    return true;
}

void gputracker_send(gputracker_t& obj) {
    if (obj.loadlimit_key.isBound() && obj.loadlimit_key.isChanged()) {
        const string_t& text = obj.loadlimit_key.value();
        if (!parse_u32(text, obj.load_limit))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "invalid GPU texture load limit: %s",
                       string_cstr(text));
    }
    if (array_is_empty(obj.photos_pending)) return;
    const u32 image_node = obj.hooks.image_node ? obj.hooks.image_node(obj.hooks.ctx) : 0;
    gpu_t* gpu = gpu_current();
    const u32 max_texture_size = gpu ? gpu->max_texture_size : 0;

    const u64 count = array_size(obj.photos_pending);
    for (u64 i = 0; i < count; ++i) {
        gpuphoto_t* photo = array_get(obj.photos_pending, i);
        QM_ASSERT_AS(photo != nullptr, "photo != nullptr");
        if (!photo) continue;
        QM_ASSERT_AS(photo->photoId.isValid() == false || photo->is_image,
                     "photo->photoId.isValid() == false || photo->is_image");
        gputask_t* task = tasktracker_new(obj.requests);
        if (!task) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to create GPU photo request");
            // The photos left unsent lose what they asked for; a later frame asks again.
            for (u64 j = i; j < count; ++j)
                array_get(obj.photos_pending, j)->pending = 0;
            break;
        }
        task->payload = photo;
        msgbuilder_lock(obj.builder);
        msg_t* request = nullptr;
        const bool built = gpuphoto_build_request(*photo, obj.builder, max_texture_size, &request);
        const bool sent =
            built && image_node != 0 && msgnode_send_request(obj.node, image_node, task->mapping, request);
        msgbuilder_unlock(obj.builder);
        if (!sent) {
            task->result = false;
            task_decr(task, true);
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to send GPU photo request");
            photo->inflight = 0;
            photo->stale = 0;
        }
        if (task->num_pending == 0) tasktracker_discard(obj.requests, task);
    }
    array_clear(obj.photos_pending);
}

void gputracker_purge(gputracker_t& obj) {
    if (obj.agelimit_key.isBound() && obj.agelimit_key.isChanged()) {
        const string_t& text = obj.agelimit_key.value();
        if (!parse_s64(text, obj.age_limit))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "invalid GPU texture age limit: %s",
                       string_cstr(text));
    }
    const s64 limit = time_now_us() - obj.age_limit * 1000000;
    for (u64 i = 0; i < array_size(obj.photos_loaded);) {
        if (gpuphoto_purge(*array_get(obj.photos_loaded, i), limit)) {
            array_remove(obj.photos_loaded, i, 1);
        } else {
            ++i;
        }
    }
    // A released asset goes as soon as no canvas draws it and no request of it is out.
    for (u64 i = 0; i < array_size(obj.deleted_assets);) {
        gpuphoto_t* asset = array_get(obj.deleted_assets, i);
        const bool unloaded = gpuphoto_purge(*asset, std::numeric_limits<s64>::max());
        if (unloaded && asset->inflight == 0 && asset->histogram_refcount == 0) {
            asset->pending = 0;
            list_remove(obj.photos_loaded, asset);
            list_remove(obj.photos_pending, asset);
            array_remove(obj.deleted_assets, i, 1);
            gpuphoto_free(asset);
        } else {
            ++i;
        }
    }
}

// ---- replies ----

// A reply whose request is not known any more: the levels and histogram it names are opened and
// let go, so the image thread's pins do not stay until the end of the run.
static void drop_reply_resources(const msg_t* msg) {
    if (msg_is_nack(msg)) return;
    const msgdata_t* data = msg_data(msg);
    for (u32 n = 0; n < GPUPHOTO_NumLevels; ++n) {
        u64 id = 0;
        if (!msgdata_find_u64(data, nullptr, u16(decodemsg::TextureID0 + n), id)) continue;
        ImageresourceScope resource;
        if (imageresource_acquire(resource, id)) imageresource_release(resource);
    }
    u64 id = 0;
    if (msgdata_find_u64(data, nullptr, decodemsg::HistogramID, id)) {
        HistogramresourceScope resource;
        if (histogramresource_acquire(resource, id)) histogramresource_release(resource);
    }
}

// What a reply brought counts as used from its arrival: the age purge counts from there, not from
// 1970, until a canvas draws it.
static void stamp_arrivals(gpuphoto_t& photo, u32 bits) {
    for (u32 n = 0; n < GPUPHOTO_NumLevels; ++n)
        if (bits & (1u << n)) gputexture_touch(photo.levels[n]);
    if (bits & GPUPHOTO_HistogramBit) photo.histogram_last_use = time_now_us();
}

void gputracker_handle_reply(msgnode_t& node, const msg_t* msg, void* userctx) {
    QM_ASSERT_AS(msg != nullptr, "msg != nullptr");
    QM_ASSERT_AS(userctx != nullptr, "userctx != nullptr");
    if (!msg || !userctx) return;
    QM_ASSERT_AS(msg_type(msg) == MSGTYPE_Reply, "msg_type(msg) == MSGTYPE_Reply");
    if (msg_type(msg) != MSGTYPE_Reply) return;
    gputracker_t& obj = *static_cast<gputracker_t*>(userctx);

    u64 index = 0;
    const u32 mapping = msg_user_id(msg);
    if (mapping == 0 || !obj.requests.tasks.is_sorted || !array_find(obj.requests.tasks, mapping, &index)) {
        drop_reply_resources(msg);
        // The last reply owed after the discard lets the node go.
        if (!obj.is_started && node.channel && msgnode_num_outstanding(node) == 0) msgnode_detach(node);
        return;
    }
    gputask_t* task = array_get(obj.requests.tasks, index);
    const bool nack = msg_is_nack(msg);
    if (nack) task->result = false;
    if (task_decr(task, nack)) {
        gpuphoto_t* photo = task->payload;
        QM_ASSERT_AS(photo != nullptr, "photo != nullptr");
        if (photo) {
            const u32 before = photo->loaded;
            if (gpuphoto_consume_reply(*photo, msg) && !list_contains(obj.photos_loaded, photo))
                array_append(obj.photos_loaded, photo);
            stamp_arrivals(*photo, photo->loaded & ~before);
            if (obj.hooks.photo_loaded) obj.hooks.photo_loaded(obj.hooks.ctx, photo);
        }
    }
    tasktracker_discard(obj.requests, task);
}

} // namespace qm
