#pragma once
// The Nikon driver: the hooks of cameras of the Nikon protocol. Nikon's PTP extensions: events
// polled with GetEvent, captures into the camera's memory (SDRAM) or onto the card, the
// RecordingMedia storage switch, ApplicationMode, DeviceReady, external power and Nikon's value
// texts. The driver's state is the device's `nikon` member. Everything runs on the camera thread
// through the device's transactions and property access, with the thread's scratch buffer.

#include "qm/core/base.h"

namespace qm {

class MtpProperty;
struct mtpdevice_t;
struct MtpValue;

// Per-model constants of a Nikon model id (the rows of the model table; any other id takes the
// values of unlisted models).
struct mtpnikonmodel_t {
    s32 lv_offset = 384;
    s32 lv_header_pos = 8;
    s32 lv_image_size = 2;
    s32 lv_zoom_value = 1024;
    u32 sdram_handle = 0;
};
mtpnikonmodel_t mtp_nikon_model_constants(u16 model);

// Fills the hook table and the setting bindings: the vendor property codes are added to the
// DeviceInfo first, then the model overrides, then the slots that depend on listed codes. Asserts
// the Nikon protocol.
void mtp_nikon_setup(mtpdevice_t& device);

// ---- session ----

// Sets the per-model constants; true.
bool mtp_nikon_open(mtpdevice_t& device);
// Resets the connection state, leaves the camera's own mode (ChangeCameraMode), switches
// ApplicationMode on, logs the USB speed and selects the Storage "Disk". A photo still in SDRAM (its
// save failed before) is read and downloaded as a new camera-memory photo; only an SDRAM that holds
// none is emptied (DeleteImagesInSdram 0).
bool mtp_nikon_connect(mtpdevice_t& device);
// Switches ApplicationMode off.
void mtp_nikon_close(mtpdevice_t& device);
// Writes ApplicationMode when the camera lists it; a General_Error answer to that write is neither
// counted nor logged.
void mtp_nikon_set_application_mode(mtpdevice_t& device, bool on);
bool mtp_nikon_record_error(mtpdevice_t& device, u16 operation, u16 response);
// DeviceReady through the transport's own command call (no error accounting): OK ends a pending
// autofocus as focused, Device_Busy keeps every task, Bulb_Release_Busy ends a stray bulb, any other
// answer fails the pending capture, autofocus and movie start. True only for OK.
bool mtp_nikon_check_device_state(mtpdevice_t& device);
// Drops the transport's event notifications, checks the device state, reads again a photo in SDRAM
// whose ObjectInfo could not be read (three reads in all, then it is released) and hands every
// GetEvent record to the device.
void mtp_nikon_poll_events(mtpdevice_t& device);
// ObjectAdded (card) and ObjectAddedInSdram make objects; a photo in SDRAM whose ObjectInfo cannot be
// read is kept for the next polls (the event comes once).
void mtp_nikon_handle_event(mtpdevice_t& device, u16 code, u32 param);

// ---- captures and objects ----

bool mtp_nikon_capture_in_media(mtpdevice_t& device);
bool mtp_nikon_capture_in_sdram(mtpdevice_t& device);
bool mtp_nikon_start_bulb(mtpdevice_t& device);
bool mtp_nikon_end_bulb(mtpdevice_t& device);
// AfDrive; the autofocus ends when the device state next reads OK.
bool mtp_nikon_autofocus(mtpdevice_t& device);
// A photo in SDRAM that the device gives up on purpose (an identify shot, a delete, an ObjectInfo that
// stays unreadable) is deleted from SDRAM; one that was saved is left to the camera.
void mtp_nikon_complete_transfer(mtpdevice_t& device, u32 handle, bool transferred, bool ok);

// ---- cards and power ----

// Formats every card with the Storage on "Card" and ApplicationMode off, restoring both after;
// true without cards.
bool mtp_nikon_format_cards(mtpdevice_t& device);
bool mtp_nikon_query_storage(mtpdevice_t& device, array_t<u32>& ids);
void mtp_nikon_update_battery(mtpdevice_t& device);

// ---- settings and texts ----

bool mtp_nikon_storage_refresh(mtpdevice_t& device, MtpProperty& property);
bool mtp_nikon_storage_select(mtpdevice_t& device, MtpProperty& property, s32 index);
bool mtp_nikon_shutterspeed_refresh(mtpdevice_t& device, MtpProperty& property);
bool mtp_nikon_focusmode_refresh(mtpdevice_t& device, MtpProperty& property);
// Nikon's value texts; every other code the generic texts.
void mtp_nikon_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code);

// ---- live view and movie ----

// The live view header in GetLiveViewImage data: 21 big-endian u16 words at the model's header
// position.
constexpr u64 MTPNIKON_LiveViewHeaderSize = 42;

// Live view on or off (StartLiveView / EndLiveView). Bodies without InitiateCaptureRecInMedia hold
// the Storage on "Disk" (read-only) while live view is on; switching off restores the AF-area mode.
// True when live view ends in the asked state; false when the camera has no live view status.
bool mtp_nikon_enable_liveview(mtpdevice_t& device, bool on);
// The periodic check: live view, zoom and exposure preview states; forces Normal Area AF once.
void mtp_nikon_update_liveview(mtpdevice_t& device);
// One frame: finds the JPEG in the live view data (the held offset, else a search of the first 512
// bytes), reads the header's geometry and publishes the JPEG bytes. A reply too short for its header
// or without a byte at the held offset is dropped before any search ("Nikon live view size
// mismatch"), keeping the offsets.
void mtp_nikon_get_liveview_image(mtpdevice_t& device);
// The magnified view over LiveViewZoomArea or LiveViewImageZoomRatio.
bool mtp_nikon_enable_liveview_zoom_area(mtpdevice_t& device, bool on);
bool mtp_nikon_enable_liveview_zoom_ratio(mtpdevice_t& device, bool on);
// ChangeAfArea at the last frame's AF-area centre (display-area centre when zoomed) plus (x, y),
// each coordinate kept within 0 .. 65535.
bool mtp_nikon_set_liveview_position(mtpdevice_t& device, s32 x, s32 y);
// MfDrive by a FocusStep; any other step asserts and fails.
bool mtp_nikon_move_liveview_focus(mtpdevice_t& device, u8 step);
bool mtp_nikon_enable_liveview_dof(mtpdevice_t& device, bool on);
// Forces Normal Area AF (saving the camera's mode) or restores the saved mode; each once in turn.
void mtp_nikon_set_liveview_af_area(mtpdevice_t& device, bool force_normal);
// Movie recording onto the card. With live view off, live view is switched on and the start waits
// for the next OK device state (mtp_nikon_start_deferred_video); always true, the movie task tells
// the outcome.
bool mtp_nikon_enable_video(mtpdevice_t& device, bool on);
// The movie start that waited for the camera to be ready.
void mtp_nikon_start_deferred_video(mtpdevice_t& device);
// Recording only while video and live view are both on.
void mtp_nikon_update_video(mtpdevice_t& device);

} // namespace qm
