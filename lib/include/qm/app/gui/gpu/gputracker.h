#pragma once
// The GPU tracker: owns every GPU-side object of the views (a camera object per camera shown in
// live view, a photo object per catalogue photo shown, and the assets), turns the levels and
// histograms the producers ask for into DecodeImage requests to the image thread, uploads the
// levels of the replies and unloads what no canvas drew for the age limit.
// - Lives inside the GPU context (gpu.h); GUI thread only. Started at the first attach of a canvas
//   (its message node "gpu" attached to the GUI thread's channel), discarded at the last detach.
// - Photo and camera objects live from first use until the discard; assets from
//   gputracker_new_asset until released and fully unloaded. At most one request per photo is in
//   flight; the load limit bounds both the per-frame queue and the requests outstanding.
// - What lies outside the GPU layer comes through hooks set by the windowed application: the image
//   thread's node (which starts the thread), the announcement that a photo received a reply, and
//   the live-view frames of the grid.
// - A level or histogram a reply brings counts as used from its arrival.
// - Request failures log at Error, the discard at Warning, category App.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/task.h"

#include <unordered_map>

namespace qm {

struct gpucamera_t;
struct gpuphoto_t;
struct image_t;

struct gputrackerhooks_t {
    // The image thread's node id (the thread started when it is not running); 0 when there is none.
    u32 (*image_node)(void* ctx) = nullptr;
    // A reply for the photo was consumed, whether anything loaded or not.
    void (*photo_loaded)(void* ctx, gpuphoto_t* photo) = nullptr;
    // The camera's newest decoded live-view frame and its stamp (copied into *stamp); null when
    // there is none. The image stays owned by the caller of the hook.
    const image_t* (*liveview_frame)(void* ctx, s64 camera_id, Version* stamp) = nullptr;
    void* ctx = nullptr;
};

struct gputrackerstats_t {
    u64 num_textures = 0;  // textures alive
    u64 texture_bytes = 0; // bytes of the textures alive
    u64 num_uploads = 0;
    u64 uploaded_bytes = 0;
};

struct gputracker_t {
    std::unordered_map<s64, gpucamera_t*> cameras;
    std::unordered_map<s64, gpuphoto_t*> photos;
    array_t<gpuphoto_t*> assets{};         // live assets
    array_t<gpuphoto_t*> photos_loaded{};  // photos holding a level or histogram, walked by the purge
    array_t<gpuphoto_t*> photos_pending{}; // this frame's queue
    array_t<gpuphoto_t*> deleted_assets{}; // released, waiting to be unloaded and freed
    tasktracker_t<gpuphoto_t*> requests{};
    msgnode_t node{};
    msgbuilder_t builder{};
    Config agelimit_key;
    Config loadlimit_key;
    s64 age_limit = 10; // seconds
    u32 load_limit = 4;
    gputrackerstats_t stats{};
    gputrackerhooks_t hooks{};
    bool is_started = false;
};

// ---- life cycle ----

// Empty maps and lists, task ids from 1, the node and builder, load limit 4.
void gputracker_init(gputracker_t& obj);
// How long the end waits for the replies the image thread still owes (milliseconds).
constexpr s64 GPUTRACKER_ReplyWaitMs = 10000;

// Frees what was made while no canvas was attached, serves the replies still owed to the node
// (their pinned levels are let go; at most GPUTRACKER_ReplyWaitMs, then "GPU photo replies not
// received: %llu" at Warning), checks that everything was discarded, then frees it and unbinds the
// keys.
void gputracker_term(gputracker_t& obj);
// Binds "qmtarnwell.texture_agelimit" ("10" seconds) and "qmtarnwell.texture_loadlimit" ("4"),
// names the node "gpu" and attaches it to the calling (GUI) thread's channel.
void gputracker_start(gputracker_t& obj);
// Cancels the outstanding requests ("discarding %llu GPU photo requests"), frees every camera,
// photo and released asset with their textures and unloads the live assets (their owners release
// them later). The node is detached, or, while the image thread still owes replies, stays attached
// until the last of them came (each one's pinned levels let go). A canvas context must be current.
void gputracker_discard(gputracker_t& obj);

// ---- objects ----

// The camera object of the id, made on first use; null for an id below 1.
gpucamera_t* gputracker_camera(gputracker_t& obj, s64 camera_id);
// The photo object of the id, made from its catalogue record on first use; null for an id below 1
// or a photo not in the catalogue.
gpuphoto_t* gputracker_photo(gputracker_t& obj, s64 photo_id);
// The photo's record changed or its file was saved: its object (when there is one) reads the
// record again and forgets its failed bits.
void gputracker_photo_changed(gputracker_t& obj, s64 photo_id);
// A new asset (give it a file with gpuphoto_set_file); null when out of memory.
gpuphoto_t* gputracker_new_asset(gputracker_t& obj);
// Hands the asset back: it is unloaded and freed at the first purge where no canvas draws it and
// no request of it is out. Null does nothing.
void gputracker_release_asset(gputracker_t& obj, gpuphoto_t* asset);

// ---- per frame ----

// Queues a photo with pending bits; false while the queue or the requests outstanding exceed the
// load limit.
bool gputracker_enqueue(gputracker_t& obj, gpuphoto_t* photo);
// Sends the queued photos' requests to the image thread and empties the queue.
void gputracker_send(gputracker_t& obj);
// Unloads the textures and histograms no canvas drew for the age limit, and frees the released
// assets no canvas draws.
void gputracker_purge(gputracker_t& obj);

// ---- replies ----

// The node's handler (the GUI thread's message polling calls it).
void gputracker_handle_reply(msgnode_t& node, const msg_t* msg, void* userctx);

} // namespace qm
