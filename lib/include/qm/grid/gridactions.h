#pragma once
// The grid actions: every user command on cameras reaches the grid as one call here. An action
// checks its selection (an invalid one changes and sends nothing), copies it and hands it to its
// route function (gridtask_*), which builds one request in the grid's builder and routes it: to
// every node, to the node that owns the camera or photo, or to the selected nodes. Every send goes
// through the send filter, which keeps requests from going where they must not go and ties each
// one to the request being served. All of it runs on the grid's thread.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/core/msg.h"
#include "qm/core/time.h"
#include "qm/grid/grid.h"
#include "qm/schema/selections.h"

#include <vector>

namespace qm {

// ---- selections to row ids (each empties `ids` first; None is reported and gives no ids) ----

void grid_camera_ids(const grid_t& grid, const CameraSelection& selection, std::vector<CameraId>& ids);
void grid_photo_ids(const grid_t& grid, const PhotoSelection& selection, std::vector<PhotoId>& ids);
void grid_barcode_ids(const BarcodeSelection& selection, std::vector<BarcodeId>& ids);

// ---- sending ----

// Sends one built request to one node through the send filter; true when it was sent. While a
// request is served, each send raises the served task's count and carries its mapping.
bool gridtask_send_request(grid_t& grid, gridnode_t* node, msg_t* request);
// Publishes one built event: to the network ("lvevent" for LiveviewUpdated, else "networkevent")
// unless the message being served came from a network node; always to "relayevent".
void gridtask_send_event(grid_t& grid, msg_t* event);
// Whether announcements are built at all: with a relay node always; else only when no message of
// a network node is being served and the grid knows a network node.
bool gridtask_may_broadcast(const grid_t& grid);
// Routing of a built request.
void gridtask_send_to_all(grid_t& grid, msg_t* request);
void gridtask_send_by_camera(grid_t& grid, const CameraSelection& selection, msg_t* request);
void gridtask_send_by_photo(grid_t& grid, const PhotoSelection& selection, msg_t* request);
void gridtask_send_by_node(grid_t& grid, const NodeSelection& selection, msg_t* request);
// A photo request every node hears (RenamePhoto, Delete): `photo` is the one photo of a Single
// selection (none otherwise). The local camera thread holds only the photos of this node's cameras,
// so it is left out for a single photo of a network node: it could only answer that it has none, and
// that answer would fail a request the grid carried out.
void gridtask_send_photo_request_to_all(grid_t& grid, PhotoId photo, msg_t* request);

// ---- camera actions ----

void grid_detect_cameras(grid_t& grid);
void grid_connect(grid_t& grid, const CameraSelection& selection);
void grid_disconnect(grid_t& grid, const CameraSelection& selection);
// Logs "SHOOT: %s" (the camera's name) or "SHOOT: multiple cameras"; Shoot All with no request
// being served first aligns the batch numbers.
void grid_shoot(grid_t& grid, const CameraSelection& selection);
void grid_set_shutter_button(grid_t& grid, const CameraSelection& selection, ShutterButton button);
void grid_power_zoom_position(grid_t& grid, const CameraSelection& selection, s32 position);
void grid_power_zoom_direction(grid_t& grid, const CameraSelection& selection, ZoomStep step);
void grid_power_zoom_stop(grid_t& grid, const CameraSelection& selection);
void grid_autofocus(grid_t& grid, const CameraSelection& selection);
// Logs "identifying camera: %s" for a Single selection.
void grid_identify(grid_t& grid, const CameraSelection& selection);
void grid_liveview_focus(grid_t& grid, const CameraSelection& selection, FocusStep step);
void grid_liveview_position(grid_t& grid, const CameraSelection& selection, s32 x, s32 y);
// A value below 0 leaves its field out.
void grid_set_liveview_fps(grid_t& grid, const CameraSelection& selection, s32 fps, s32 video_fps);
void grid_enable_liveview(grid_t& grid, const CameraSelection& selection, bool enable);
void grid_enable_liveview_zoom(grid_t& grid, const CameraSelection& selection, bool enable);
void grid_enable_liveview_dof(grid_t& grid, const CameraSelection& selection, bool enable);
void grid_enable_video(grid_t& grid, const CameraSelection& selection, bool enable);
// The property travels by name (empty for an index of 15 or more); the value is not checked here.
void grid_set_property(grid_t& grid, const CameraSelection& selection, u32 property, const string_t& value);
void grid_increment_property(grid_t& grid, const CameraSelection& selection, u32 property, s32 step);
void grid_format_card(grid_t& grid, const CameraSelection& selection);
void grid_import_photos(grid_t& grid, const CameraSelection& selection);
// The offset travels in milliseconds.
void grid_sync_clocks(grid_t& grid, const CameraSelection& selection, s64 offset, TimeUnit unit);
void grid_check_clocks(grid_t& grid, const CameraSelection& selection);
void grid_engage_latch(grid_t& grid, const CameraSelection& selection, s32 index);
void grid_release_latch(grid_t& grid, s32 index);
void grid_engage_trigger(grid_t& grid, const CameraSelection& selection);
void grid_release_trigger(grid_t& grid, s32 interval);
void grid_cancel_trigger(grid_t& grid);
// Stores the bulb time of the next Shoot in milliseconds; sends nothing.
void grid_set_bulb_timer(grid_t& grid, s64 value, TimeUnit unit);

// The route functions of the camera actions (the request handlers call them with decoded values).
void gridtask_detect_cameras(grid_t& grid);
void gridtask_connect(grid_t& grid, const CameraSelection& selection);
void gridtask_disconnect(grid_t& grid, const CameraSelection& selection);
void gridtask_shoot(grid_t& grid, const CameraSelection& selection, s64 bulb_timer_ms,
                    const string_t& origin);
void gridtask_set_shutter_button(grid_t& grid, const CameraSelection& selection, ShutterButton button);
void gridtask_power_zoom_position(grid_t& grid, const CameraSelection& selection, s32 position);
void gridtask_power_zoom_direction(grid_t& grid, const CameraSelection& selection, ZoomStep step);
void gridtask_power_zoom_stop(grid_t& grid, const CameraSelection& selection);
void gridtask_autofocus(grid_t& grid, const CameraSelection& selection);
void gridtask_identify(grid_t& grid, const CameraSelection& selection);
void gridtask_liveview_focus(grid_t& grid, const CameraSelection& selection, FocusStep step);
void gridtask_liveview_position(grid_t& grid, const CameraSelection& selection, s32 x, s32 y);
void gridtask_liveview_fps(grid_t& grid, const CameraSelection& selection, s32 fps, s32 video_fps);
void gridtask_enable_liveview(grid_t& grid, const CameraSelection& selection, bool enable);
void gridtask_enable_liveview_zoom(grid_t& grid, const CameraSelection& selection, bool enable);
void gridtask_enable_liveview_dof(grid_t& grid, const CameraSelection& selection, bool enable);
void gridtask_enable_video(grid_t& grid, const CameraSelection& selection, bool enable);
void gridtask_set_property(grid_t& grid, const CameraSelection& selection, u32 property,
                           const string_t& value);
void gridtask_increment_property(grid_t& grid, const CameraSelection& selection, u32 property, s32 step);
void gridtask_format_cards(grid_t& grid, const CameraSelection& selection);
void gridtask_import_photos(grid_t& grid, const CameraSelection& selection);
void gridtask_sync_clocks(grid_t& grid, const CameraSelection& selection, s64 offset_ms);
void gridtask_check_clocks(grid_t& grid, const CameraSelection& selection);
void gridtask_engage_latch(grid_t& grid, const CameraSelection& selection, s32 index);
void gridtask_release_latch(grid_t& grid, s32 index);
void gridtask_cancel_latch(grid_t& grid, s32 index);
void gridtask_engage_trigger(grid_t& grid, const CameraSelection& selection);
void gridtask_release_trigger(grid_t& grid, s32 interval);
void gridtask_cancel_trigger(grid_t& grid);

// ---- photo downloads and reshoots ----

// Download (2021) and Reshoot (2022) with the photo selection, routed by photo: a Single photo to
// the node that owns it, several or all photos to every node, whose camera thread acts on its own.
void grid_download(grid_t& grid, const PhotoSelection& selection);
void grid_reshoot(grid_t& grid, const PhotoSelection& selection);
void gridtask_download(grid_t& grid, const PhotoSelection& selection);
void gridtask_reshoot(grid_t& grid, const PhotoSelection& selection);

// ---- counters and options ----

// Store the next sequence / batch number and send it to every node, the camera thread included. A
// number above GRID_MAX_COUNTER changes nothing (logged): false.
bool grid_set_sequence_num(grid_t& grid, u32 number);
bool grid_set_batch_num(grid_t& grid, u32 number);
bool gridtask_set_sequence_num(grid_t& grid, u32 number);
bool gridtask_set_batch_num(grid_t& grid, u32 number);
// When the Ready cameras carry different batch numbers, every node is set to the highest.
void grid_sync_batch_num(grid_t& grid);
void gridtask_sync_batch_num(grid_t& grid);
// The application's options: logs a changed download folder with its free space, copies the
// options (a transfer size outside 1 .. GRIDTRANSFER_MaxChunkBytes is brought into it, with a
// Warning), writes the local row (name, network mode, live view consumer) and announces it, then
// sends the options to the nodes. False when the options could not be copied.
bool grid_set_options(grid_t& grid, const gridoptions_t& options);
// With `observers`, every observer's options callback; then, under the broadcast guard, OptionsUpdated.
void gridtask_options_updated(grid_t& grid, bool observers);

} // namespace qm
