// The live view relay: per-camera entries in the grid's live view map, the intake of new frames
// (at most one per camera and grid update), their announcement and their double-buffered decoding.

#include "qm/grid/gridliveview.h"

#include "grid_common.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/memory.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridmsg.h"
#include "qm/image/imagecontext.h"
#include "qm/schema/schema_context.h"

#include <new>

namespace qm {

namespace {

void liveview_release(void* ptr, void*) {
    gridliveview_t* entry = static_cast<gridliveview_t*>(ptr);
    gridliveview_free(*entry);
    entry->~gridliveview_t();
}

// The camera's key, looked up once (empty for a camera without a row).
const String& key_of(CameraId camera, gridliveview_t& entry) {
    if (string_is_empty(entry.key)) entry.key = SchemaContext().getCameraKeyById(camera);
    return entry.key;
}

// Builds the camera's LiveviewUpdated announcement around a copy of the frame in the entry's own
// message and makes the entry's frame refer to the copy inside it: the frame is copied once, and
// the announcement goes out from there without another copy. Bytes that lie in the entry's message
// already (the frame taken before) are copied aside first, since the new message overwrites them.
bool take_frame(grid_t& grid, CameraId camera, gridliveview_t& entry, const buffer_t& frame) {
    key_of(camera, entry);
    msgbuilder_t& builder = entry.builder;
    buffer_t source{};
    const u8* bytes = buffer_ptr(frame);
    if (builder.data && bytes >= builder.data && bytes < builder.data + builder.capacity) {
        buffer_init(source);
        if (!buffer_set(source, bytes, buffer_num_bytes(frame))) return false;
    } else {
        buffer_init_reference(source, bytes, buffer_num_bytes(frame));
    }
    if (entry.event) msgbuilder_unlock(builder);
    entry.event = nullptr;
    buffer_reference(entry.frame, nullptr, 0);
    msgbuilder_lock(builder);
    msg_t* event = nullptr;
    const bool built = grid_msg_begin(grid, builder, CAMMSG_LiveviewUpdated) &&
                       msgbuilder_add_str(builder, CAMFIELD_CameraSelection, k_single) &&
                       msgbuilder_add_str(builder, CAMFIELD_CameraKey, entry.key) &&
                       msgbuilder_add_raw(builder, CAMFIELD_CameraLiveviewImage, source) &&
                       grid_msg_end(grid, builder, MSGTYPE_Event, &event);
    buffer_term(source);
    buffer_t taken{};
    if (!built || !msgdata_find_raw_ref(msg_data(event), nullptr, CAMFIELD_CameraLiveviewImage, taken)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to take the live view frame of camera %lld",
                   (long long)camera.value);
        msgbuilder_unlock(builder);
        return false;
    }
    entry.event = event;
    buffer_reference(entry.frame, buffer_ptr(taken), buffer_num_bytes(taken));
    return true;
}

// Counts the entry's block for another computer's frame (`network`) or for none. A block that would
// bring what other computers' frames hold past the grid's limit is given back with its frame (one
// Warning until a frame is held again): false.
bool count_block(grid_t& grid, CameraId camera, gridliveview_t& entry, bool network) {
    const u64 others = grid.liveview_network_bytes - entry.network_bytes;
    const u64 counted = network ? entry.builder.capacity : 0;
    if (others + counted <= grid.liveview_network_limit) {
        grid.liveview_network_bytes = others + counted;
        entry.network_bytes = counted;
        if (network) grid.liveview_network_full = false;
        return true;
    }
    if (entry.event) msgbuilder_unlock(entry.builder);
    entry.event = nullptr;
    buffer_reference(entry.frame, nullptr, 0);
    msgbuilder_term(entry.builder);
    msgbuilder_init(entry.builder);
    grid.liveview_network_bytes = others;
    entry.network_bytes = 0;
    if (!grid.liveview_network_full)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "live view frame of camera %s refused: other computers' frames hold %llu bytes already "
                   "(at most %llu)",
                   loggable(key_of(camera, entry)).c_str(), (unsigned long long)others,
                   (unsigned long long)grid.liveview_network_limit);
    grid.liveview_network_full = true;
    return false;
}

void set_frame(grid_t& grid, CameraId camera, const buffer_t& frame, bool network) {
    if (buffer_is_empty(frame)) return;
    gridliveview_t* entry = grid_liveview_entry(grid, camera);
    if (!entry) return;
    // A frame was taken for this camera since the last grid update: this one goes nowhere.
    if (entry->frame_stamp == grid.version) return;
    // No camera's live view comes near this size: held as the camera's latest frame, one such
    // frame for each camera of a node would pin the largest message it can send.
    const u64 size = buffer_num_bytes(frame);
    if (size > GRID_LIVEVIEW_MAX_BYTES) {
        if (!entry->bytes_refused)
            log_printf(
                LOGLEVEL_Warning, LOGCATEGORY_App,
                "live view frame of camera %s refused: %llu bytes, more than any live view (at most %llu)",
                loggable(key_of(camera, *entry)).c_str(), (unsigned long long)size,
                (unsigned long long)GRID_LIVEVIEW_MAX_BYTES);
        entry->bytes_refused = true;
        return;
    }
    const bool taken = take_frame(grid, camera, *entry, frame);
    if (!count_block(grid, camera, *entry, network) || !taken) return;
    entry->frame_stamp = grid.version;
    gridtask_liveview_updated(grid, camera, *entry);
}

// A frame from this node's camera thread or from another node: the camera named by the event's
// Single selection takes it. The frame's bytes refer into the event, so only a taken frame is copied.
// A key met before finds its camera without the catalogue. Another node's frame is taken only for a
// camera of that node, so no peer shows its frames as those of a camera connected here.
void handle_liveview_updated(grid_t& grid, gridnode_t& sender, const msg_t* event) {
    const msgdata_t* data = msg_data(event);
    string_t mode{}, key{};
    buffer_t frame{};
    if (!data || !msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraSelection, mode) ||
        !string_eq(mode, k_single) || !msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraKey, key) ||
        !msgdata_find_raw_ref(data, nullptr, CAMFIELD_CameraLiveviewImage, frame))
        return;
    CameraId camera;
    const auto known = grid.liveview_cameras.find(key);
    if (known != grid.liveview_cameras.end()) {
        camera = CameraId(known->second);
    } else {
        CameraSelection selection;
        if (!grid_read_camera_selection(grid, data, selection) || selection.mode != CAMERASELECTION_Single ||
            !selection.cameraId.isValid())
            return;
        camera = selection.cameraId;
        grid.liveview_cameras.emplace(String(key), camera.value);
    }
    if (sender.is_network && SchemaContext().getCamera(camera).node_id != sender.nodeId) return;
    set_frame(grid, camera, frame, sender.is_network);
    buffer_term(frame);
}

} // namespace

// ---- the entry ----

void gridliveview_init(gridliveview_t& obj) {
    obj.current = 0;
    obj.frame_stamp.renew();
    obj.decoded_stamp.renew();
    buffer_init(obj.frame);
    buffer_set_tag(obj.frame, make_tag("glf"));
    msgbuilder_init(obj.builder);
    obj.event = nullptr;
    for (u32 i = 0; i < 2; ++i) {
        image_init(obj.images[i]);
        obj.valid[i] = false;
    }
    obj.bytes_refused = false;
    obj.pixels_refused = false;
}

void gridliveview_free(gridliveview_t& obj) {
    for (u32 i = 0; i < 2; ++i) {
        image_term(obj.images[i]);
        obj.valid[i] = false;
    }
    buffer_term(obj.frame);
    if (obj.event) msgbuilder_unlock(obj.builder);
    obj.event = nullptr;
    msgbuilder_term(obj.builder);
}

gridliveview_t* grid_liveview_entry(grid_t& grid, CameraId camera) {
    if (!camera.isValid()) return nullptr;
    const auto found = grid.liveviews.find(camera.value);
    if (found != grid.liveviews.end()) return static_cast<gridliveview_t*>(found->second);
    void* block = memory_alloc(sizeof(gridliveview_t), alignof(gridliveview_t), make_tag("glv"), 0);
    if (!block) return nullptr;
    gridliveview_t* entry = new (block) gridliveview_t();
    memory_set_atfree(block, liveview_release, nullptr);
    gridliveview_init(*entry);
    grid.liveviews.emplace(camera.value, block);
    return entry;
}

// ---- frames ----

void grid_set_liveview_frame(grid_t& grid, CameraId camera, const buffer_t& frame) {
    set_frame(grid, camera, frame, false);
}

const image_t* grid_decode_liveview_frame(grid_t& grid, CameraId camera, Version& stamp) {
    gridliveview_t* entry = grid_liveview_entry(grid, camera);
    if (!entry) return nullptr;
    // No frame has arrived yet: nothing to show, and nothing went wrong.
    if (buffer_is_empty(entry->frame)) return nullptr;
    if (entry->decoded_stamp == entry->frame_stamp) {
        if (!entry->valid[entry->current]) return nullptr;
        stamp = entry->decoded_stamp;
        return &entry->images[entry->current];
    }
    entry->decoded_stamp = entry->frame_stamp;
    const s32 spare = (entry->current + 1) % 2;
    entry->valid[spare] = false;
    image_t& image = entry->images[spare];
    // Every camera's live view is JPEG; any other bytes (perhaps from another node) reach no
    // decoder. A header read first tells the size the pixels would take: a few bytes can declare
    // far more pixels than any live view has, which would cost their memory and decoding time.
    u32 width = 0, height = 0;
    if (!ImageContext(true).readJpegSize(entry->frame, width, height)) {
        log_print(LOGLEVEL_Error, LOGCATEGORY_App, "failed to decode live view frame");
        return nullptr;
    }
    if (u64(width) * height > GRID_LIVEVIEW_MAX_PIXELS) {
        if (!entry->pixels_refused)
            log_printf(
                LOGLEVEL_Warning, LOGCATEGORY_App,
                "live view frame of camera %s refused: %ux%u pixels, more than any live view (at most %llu)",
                loggable(key_of(camera, *entry)).c_str(), width, height,
                (unsigned long long)GRID_LIVEVIEW_MAX_PIXELS);
        entry->pixels_refused = true;
        return nullptr;
    }
    if (!image_load(image, entry->frame)) {
        log_print(LOGLEVEL_Error, LOGCATEGORY_App, "failed to decode live view frame");
        return nullptr;
    }
    entry->current = spare;
    entry->valid[spare] = true;
    stamp = entry->decoded_stamp;
    return &image;
}

void gridtask_liveview_updated(grid_t& grid, CameraId camera, gridliveview_t& entry) {
    QM_ASSERT_AS(camera.isValid(), "cameraId.isValid()");
    if (!camera.isValid() || !gridtask_may_broadcast(grid)) return;
    // The announcement was built with the frame; without the camera's key it names no camera.
    if (!entry.event || string_is_empty(entry.key)) return;
    gridtask_send_event(grid, entry.event);
}

void grid_add_liveview_handlers(gridhandlers_t& table) {
    table.event[grid_handler_index(CAMMSG_LiveviewUpdated)] = handle_liveview_updated;
}

} // namespace qm
