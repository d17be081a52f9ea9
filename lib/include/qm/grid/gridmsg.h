#pragma once
// Grid messages: the header fields that open every message the grid builds, the answer to a served
// request, the way a message reaches the grid and finds its sender, the dispatcher that hands it to
// the handler of its id and kind, and the selections as they travel between nodes (by key, never by
// row id).
// - Everything runs on the grid's thread. The grid's one builder is reserved between
//   msgbuilder_lock and msgbuilder_unlock for one build and send; grid_send_nack (without a reply)
//   and grid_complete_task lock it themselves, so their callers must not hold it.
// - A served request lives as a grid task: one reference for the dispatcher's handler and one per
//   request sent on; each reply (its user id is the task's mapping) drops one, and the last one
//   answers the request: an ack, or a nack when anything failed.

#include "qm/core/base.h"
#include "qm/core/msg.h"
#include "qm/grid/grid.h"
#include "qm/schema/selections.h"

namespace qm {

// ---- handlers ----

using gridevent_fn = void (*)(grid_t& grid, gridnode_t& node, const msg_t* event);
// Drops the dispatcher's reference on the task when it has done its part (grid_task_release).
using gridrequest_fn = void (*)(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task);
using gridreply_fn = void (*)(grid_t& grid, gridnode_t& node, const msg_t* reply);

// The grid's message ids run from 2000; the tables have one slot per id up to 2064.
constexpr u16 GRID_FIRST_MSG_ID = 2000;
constexpr u32 GRID_NUM_MSG_IDS = 65;

// One handler per message id and kind; a null slot means the grid does not handle it.
struct gridhandlers_t {
    gridrequest_fn request[GRID_NUM_MSG_IDS] = {};
    gridreply_fn reply[GRID_NUM_MSG_IDS] = {};
    gridevent_fn event[GRID_NUM_MSG_IDS] = {};
};

// The program's handler table: the camera, photo and counter requests, then the node messages,
// synchronisation and events.
const gridhandlers_t& grid_default_handlers();
// Fill their slots of a handler table (grid_handlers_camera.cpp, grid_handlers_node.cpp).
void grid_add_camera_handlers(gridhandlers_t& table);
void grid_add_node_handlers(gridhandlers_t& table);
// The slot of a message id in a handler table; -1 outside 2000 .. 2064.
s32 grid_handler_index(u16 msg_id);

// ---- building and answering ----

// Opens the root Object under `msg_id` in the caller's locked builder and, once the network is open
// (`local_address` set), adds 2002 NetworkAddress, 2015 NetworkEndpoint, 2030 NetworkMode and 2003
// NetworkVersion. False when the builder refuses a field.
bool grid_msg_begin(grid_t& grid, msgbuilder_t& builder, u16 msg_id);
// Closes the root Object and sets the message's type. False when the builder fails.
bool grid_msg_end(grid_t& grid, msgbuilder_t& builder, MsgType type, msg_t** out);
// Replies through the "grid" message node; true when sent.
bool grid_send_ack(grid_t& grid, const msg_t* request, msg_t* reply);
// With a reply: sends it as a nack. Without: builds a reply of the header fields only (locking the
// builder itself) and sends it as a nack; a bare 64-byte nack when even that cannot be built.
bool grid_send_nack(grid_t& grid, const msg_t* request, msg_t* reply);
// Answers the task's request: a header-only ack when its result is set and the ack goes out, else a
// header-only nack.
void grid_complete_task(grid_t& grid, gridtask_t* task);
// A handler's end of its part: a failure clears the task's result; drops one reference and, at the
// last, answers the request. The task may be freed afterwards by the dispatcher or the last reply.
void grid_task_release(grid_t& grid, gridtask_t* task, bool ok);
// The grid tracker's own task maker (the default of grid_t::new_task).
gridtask_t* grid_new_task(grid_t& grid);

// ---- receiving ----

// The handler of the "grid" message node: finds the sender by its message node id (`dst_id`, in
// list order) and hands the message to gridnode_handle_message; a message from no known node is
// dropped. `userctx` is the grid.
void grid_handle_message(msgnode_t& node, const msg_t* msg, void* userctx);
// Runs the handler of the message's kind and id. Events and replies without a handler are ignored
// (a reply still settles its task); a request without one is answered with a nack; a request for
// which no task can be made is answered with a nack at once. False when no handler ran.
bool grid_dispatch(grid_t& grid, gridnode_t& node, const msg_t* msg);

// grid_dispatch for a message whose reply may settle a task only with `settle` (a network node's
// reply that matched none of its pending requests settles nothing).
bool grid_dispatch_message(grid_t& grid, gridnode_t& node, const msg_t* msg, bool settle);
// One answer to the task of `mapping` arrived (`failed`: a nack, or its node went away): drops one
// reference and, at the last, answers the task's request and frees the task. Nothing for a mapping
// that names no task.
void grid_settle_task(grid_t& grid, u32 mapping, bool failed);

// Applies one top-level field of a Synchronise reply from `node`: an object, or an array of
// objects each applied by its own field id — 1000 CameraInfo (camera fields), 1002 OptionsInfo
// (options, from a network node only while it is the Master and never its four path and name
// fields), 1003 PhotoInfo (photo record), 2021 NodeInfo (node fields); other ids are skipped. The
// rows of one array are written in one catalogue batch. True when anything was applied.
bool grid_apply_synced(grid_t& grid, gridnode_t& node, const msgdata_t* data);

// ---- selections ----
// Readers clear the selection first and turn keys into this catalogue's row ids (keys reach SQL
// only as bound parameters); true when a usable selection was read. Writers add the mode name and
// the keys of the ids; false for None, a Single without a key, or a field the builder refuses.

bool grid_read_camera_selection(grid_t& grid, const msgdata_t* data, CameraSelection& out);
bool grid_read_node_selection(grid_t& grid, const msgdata_t* data, NodeSelection& out);
bool grid_read_photo_selection(grid_t& grid, const msgdata_t* data, PhotoSelection& out);
bool grid_write_camera_selection(grid_t& grid, msgbuilder_t& builder, const CameraSelection& selection);
bool grid_write_node_selection(grid_t& grid, msgbuilder_t& builder, const NodeSelection& selection);
bool grid_write_photo_selection(grid_t& grid, msgbuilder_t& builder, const PhotoSelection& selection);

} // namespace qm
