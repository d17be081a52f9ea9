#pragma once
// The live view relay: the grid keeps the latest encoded frame of every camera, passes each new one
// on to the nodes that consume live view and to the external API, and decodes it when a view asks.
// - At most one frame per camera is taken between two grid updates (the grid's change stamp moves
//   at the start of every update); later frames of the same update are dropped without a copy.
// - A taken frame is copied once, into the camera's LiveviewUpdated announcement, which the entry
//   keeps until the next frame: the entry's frame refers to the bytes inside it, and the
//   announcement goes to its subscribers from there, so a frame is copied once on the way in and
//   once into each subscriber's queue.
// - Decoding is double-buffered: the image handed out by the previous call keeps its pixels while
//   the next frame decodes into the other image, and a frame is decoded once however often it is
//   asked for.
// - Everything runs on the grid's thread.

#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/image/image.h"

namespace qm {

struct gridhandlers_t;

// The largest live view frame the grid takes and decodes, well beyond any camera's: live view
// streams run from 640 x 480 to about 1920 x 1280 pixels, in JPEGs of tens to hundreds of
// kilobytes (16 MiB is 4096 x 4096 pixels at a byte each, more than a JPEG of them takes). A
// frame's pixels cost 4 bytes each once decoded, twice per camera (the two images), and its
// encoded bytes stay held as the camera's latest frame: a larger frame, such as a broken or hostile
// node can send in one message, is refused (once per camera in the log).
constexpr u64 GRID_LIVEVIEW_MAX_PIXELS = u64(4096) * 4096;
constexpr u64 GRID_LIVEVIEW_MAX_BYTES = u64(16) << 20;

// One camera's live view entry, a tagged block ("glv") of the grid's live view map, made on first
// use and freed with the grid.
struct gridliveview_t {
    s32 current = 0;        // index of the image that holds the last good decode
    Version frame_stamp;    // the grid's change stamp when the latest frame was taken
    Version decoded_stamp;  // the frame stamp of the frame decoded last
    buffer_t frame{};       // the latest encoded frame: refers into `event`
    String key;             // the camera's key, looked up once for the announcements
    msgbuilder_t builder{}; // the entry's own block, holding `event` (locked while it does)
    msg_t* event = nullptr; // the latest frame's LiveviewUpdated announcement, in `builder`
    image_t images[2]{};
    bool valid[2] = {false, false};
    bool bytes_refused = false;  // a frame of more than GRID_LIVEVIEW_MAX_BYTES was refused (logged)
    bool pixels_refused = false; // a frame of more than GRID_LIVEVIEW_MAX_PIXELS was refused (logged)
    u64 network_bytes = 0;       // the block's bytes counted for other computers' frames in the grid
};

// Image 0 current, fresh stamps (counter 1), no frame or announcement, two empty images, neither
// valid.
void gridliveview_init(gridliveview_t& obj);
// Releases the images, the frame and the announcement's block.
void gridliveview_free(gridliveview_t& obj);

// The camera's entry, made when missing; none for ids not above 0 (or when memory runs out).
gridliveview_t* grid_liveview_entry(grid_t& grid, CameraId camera);
// Takes a new frame for the camera unless one was taken since the last grid update: copies it into
// the camera's announcement (with the camera's key, looked up once) and announces it. An empty
// frame or an id not above 0 is ignored; a frame of more than GRID_LIVEVIEW_MAX_BYTES is neither
// kept nor announced (a Warning the first time for the camera), and another frame of the same
// update may still be taken; a frame that cannot be copied (no memory) logs an Error and leaves the
// camera without a frame until the next one. The frame counts as this computer's own; another
// computer's frame is taken by the LiveviewUpdated handler, within the grid's
// `liveview_network_limit`.
void grid_set_liveview_frame(grid_t& grid, CameraId camera, const buffer_t& frame);
// The decoded image of the camera's latest frame with its stamp in `stamp`, or none. Before the
// first frame it gives none without a word. Only a JPEG frame is decoded: any other frame, like
// one that does not decode, logs "failed to decode live view frame" once and gives none; a JPEG
// whose header declares more than GRID_LIVEVIEW_MAX_PIXELS gives none without being decoded (a
// Warning the first time for the camera). Either way the last good image comes back again until a
// new frame arrives. The image stays valid until the next call for the same camera after the next
// frame.
const image_t* grid_decode_liveview_frame(grid_t& grid, CameraId camera, Version& stamp);

// Publishes the entry's announcement, LiveviewUpdated (camera selection Single, the camera's key,
// the frame), under the event rules: to the live view consumers and the external API's relay, never
// back to the network when it came from a network node. Nothing without a frame or without the
// camera's key.
void gridtask_liveview_updated(grid_t& grid, CameraId camera, gridliveview_t& entry);

// Fills the LiveviewUpdated event slot of a handler table.
void grid_add_liveview_handlers(gridhandlers_t& table);

} // namespace qm
