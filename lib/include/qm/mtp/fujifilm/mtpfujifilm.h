#pragma once
// The Fujifilm driver: the hooks of cameras of the Fujifilm protocol. These bodies take remote
// commands only in PC priority (Fujifilm_Priority 2), so the driver switches to it for a capture,
// an autofocus or live view and back to the wanted priority once idle. A capture is a two-step
// release: a half press with autofocus (Fujifilm_CaptureFunction 0x0200, then InitiateCapture), then
// the full release (0x0304) once Fujifilm_ReleaseStatus shows the ready bit; new photos are found
// by counting objects, fetched and deleted on the camera. Live view is an open capture whose frames
// are objects too. Everything runs on the camera thread through the device's transactions, with
// the thread's buffer; a latched capture runs its release on the latch thread.

#include "qm/core/base.h"

#include <vector>

namespace qm {

class MtpProperty;
struct mtpbuffer_t;
struct mtpdevice_t;
struct mtpobject_t;
struct mtppropertyinfo_t;
struct MtpValue;

// Fujifilm_CaptureFunction values: each write is followed by InitiateCapture (0, 0).
enum : u16 {
    FUJIFILM_CaptureHalfPress = 0x0200, // half press with autofocus
    FUJIFILM_CaptureRelease = 0x0304,   // full release
    FUJIFILM_CaptureCancel = 4,         // end of a half press
};

// Marks the codes the bodies misreport as supported, fills the hook table from the listed codes
// and binds the fifteen settings. Asserts the Fujifilm protocol.
void mtp_fujifilm_setup(mtpdevice_t& device);

// ---- session ----

bool mtp_fujifilm_open(mtpdevice_t& device);
// Camera priority, autofocus and live view focus reported unsupported until PC priority, media
// record "Off" (4) when listed.
bool mtp_fujifilm_connect(mtpdevice_t& device);
// Writes back the focus/release priorities forced at PC priority, then hands the camera back
// (priority 1).
void mtp_fujifilm_close(mtpdevice_t& device);
// Writes Fujifilm_Priority; on success every bound setting is read again, and PC priority (2)
// forces release priority on AF-S and AF-C once ("%s] Fujifilm %s set to %s: %s").
bool mtp_fujifilm_set_priority(mtpdevice_t& device, s16 value);
// SetDevicePropValue of a 16-bit value (written as the given PTP type), whether or not the camera
// lists the code; the entry, when there is one, is read again next time.
bool mtp_fujifilm_write_u16(mtpdevice_t& device, u16 code, u16 value, u16 type);

// ---- properties ----

// The generic description read, then the lens's aperture list in place of FNumber's enumeration,
// the current value as the only entry of an empty enumeration, and the Fujifilm rules of which
// settings can be written (PC priority, live view off, the exposure program).
bool mtp_fujifilm_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop);
// Splits the aperture list text ("280,320,350,400") into f-numbers x 100. False, with `out`
// emptied, when a piece is not a decimal number from 0 to 65535.
bool mtp_fujifilm_parse_apertures(const char* text, std::vector<u16>& out);
void mtp_fujifilm_update_battery(mtpdevice_t& device);
void mtp_fujifilm_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code);
// The ExposureTime text of a value as the camera reports it; null for a value not in the table.
const char* mtp_fujifilm_exposure_time_text(s32 value);

// One key of the ExposureTime table.
struct fujifilmexposuretime_t {
    s32 key;
    const char* text;
};
// The table, sorted by key; `count` receives its length.
const fujifilmexposuretime_t* mtp_fujifilm_exposure_times(u64& count);

// ---- setting hooks ----

bool mtp_fujifilm_controlmode_refresh(mtpdevice_t& device, MtpProperty& property);
bool mtp_fujifilm_controlmode_select(mtpdevice_t& device, MtpProperty& property, s32 index);
bool mtp_fujifilm_storage_refresh(mtpdevice_t& device, MtpProperty& property);
bool mtp_fujifilm_storage_select(mtpdevice_t& device, MtpProperty& property, s32 index);

// ---- capture, autofocus, downloads ----

// Fujifilm_CaptureFunction written (u16), then InitiateCapture (0, 0); true when both succeed.
bool mtp_fujifilm_capture_function(mtpdevice_t& device, u16 value);
// Half press; the poll (or, for a latched capture, this hook on the latch thread) releases once
// the camera is ready.
bool mtp_fujifilm_capture(mtpdevice_t& device);
void mtp_fujifilm_poll_events(mtpdevice_t& device);
// A photo of the object poll is done with (its file saved, or given up on purpose): it is deleted
// on the camera, except a saved one while Storage is not "Disk" (MediaRecord "Off"): then the card
// copy is the user's. The next one is looked for.
void mtp_fujifilm_complete_transfer(mtpdevice_t& device, u32 handle, bool transferred, bool ok);
bool mtp_fujifilm_autofocus(mtpdevice_t& device);

// ---- live view and focus ----

bool mtp_fujifilm_enable_liveview(mtpdevice_t& device, bool on);
void mtp_fujifilm_update_liveview(mtpdevice_t& device);
void mtp_fujifilm_get_liveview_image(mtpdevice_t& device);
bool mtp_fujifilm_enable_liveview_zoom(mtpdevice_t& device, bool on);
bool mtp_fujifilm_set_liveview_position(mtpdevice_t& device, s32 x, s32 y);
bool mtp_fujifilm_move_liveview_focus(mtpdevice_t& device, u8 step);
// The magnification of a LiveZoom code (1-12); 0 for other codes.
f32 mtp_fujifilm_zoom_magnification(u32 code);
// The LiveZoom code for zooming in (the largest magnification above 1 and at most 6.6, else the
// smallest above 6.6) or out (code 1), skipping codes that failed; 0 when there is none.
u16 mtp_fujifilm_choose_zoom_code(mtpdevice_t& device, bool zoom_in);
// Reads the focus area string ("x,y,size"); false when it cannot be understood.
bool mtp_fujifilm_read_focus_area(mtpdevice_t& device);
void mtp_fujifilm_update_liveview_geometry(mtpdevice_t& device);

} // namespace qm
