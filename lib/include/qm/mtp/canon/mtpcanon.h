#pragma once
// The Canon driver: the hooks of cameras of the Canon protocol. Canon bodies report most settings
// and every new photo through the records of their GetEvent reply rather than through standard
// property reads and events; they take setting changes through SetDevicePropValueEx, need a remote
// mode and an event mode switched on, and announce photos meant for the computer as transfers that
// must be confirmed. The driver's state is the device's `canon` member. Everything runs on the camera
// thread through the device's transactions and property access.

#include "qm/core/base.h"
#include "qm/core/time.h"

namespace qm {

class MtpProperty;
struct mtpbuffer_t;
struct mtpdevice_t;
struct mtpobject_t;
struct mtppropertyinfo_t;
struct MtpValue;

// The partial-transfer chunk size of Canon bodies.
constexpr u64 MTP_CANON_CHUNK_SIZE = 1048576;
// How long an autofocus may run before the poll ends it.
constexpr s64 MTP_CANON_AUTOFOCUS_MS = 4000;

// Fills the hook table and the setting bindings: GetDeviceInfoEx extends the DeviceInfo first, then
// the slots and settings that depend on listed codes. Asserts the Canon protocol.
void mtp_canon_setup(mtpdevice_t& device);

// ---- session ----

// Remote and event mode on and two GetEvent passes during which new objects and transfers are
// deferred; the serial number and custom functions are read between them.
bool mtp_canon_open(mtpdevice_t& device);
// Resets the session state, remote and event mode on, PCHDDCapacity, the drive-mode timer override,
// Storage on "Disk", the shutter button and the live view sensor size.
bool mtp_canon_connect(mtpdevice_t& device);
// Ends a pending autofocus, releases the shutter button, remote and event mode off.
void mtp_canon_close(mtpdevice_t& device);
// SetRemoteMode / SetEventMode with 1 or 0, each only when listed.
void mtp_canon_set_remote_mode(mtpdevice_t& device, bool on);
void mtp_canon_set_event_mode(mtpdevice_t& device, bool on);
// PCHDDCapacity (0x4FFFFFFF, 0x1000, 1) when listed.
void mtp_canon_pchdd_capacity(mtpdevice_t& device);
// Ends the pending autofocus: AfCancel when it was started with DoAf, else the half press released;
// then the autofocus finishes with `focused`.
void mtp_canon_end_autofocus(mtpdevice_t& device, bool focused);

// ---- properties ----

bool mtp_canon_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop);
bool mtp_canon_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop);
// One SetDevicePropValueEx record (size, code, value in Canon's encoding); "%s] failed to fill PTP
// transfer buffer" when the value cannot be encoded.
bool mtp_canon_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop, const MtpValue& value);
// Reads a property value in Canon's encoding from [offset, end) of the buffer into `value`, typed
// for the entry; never reads past `end`.
bool mtp_canon_read_value(mtpdevice_t& device, const mtppropertyinfo_t& prop, const mtpbuffer_t& buffer,
                          u64& offset, u64 end, MtpValue& value);
// The AvailListChanged update of an entry: Canon data type and form, then (with a payload) the count
// and the listed values read from [offset, end), then the enumeration fix-ups. `code` is the
// record's property code.
bool mtp_canon_apply_allowed_values(mtpdevice_t& device, mtppropertyinfo_t& prop, u16 code,
                                    const mtpbuffer_t* buffer, u64 offset, u64 end);
// The fix-ups of Canon's enumerations, which also decide whether the entry can be set.
void mtp_canon_fix_enumeration(mtppropertyinfo_t& prop);

// ---- value texts ----

void mtp_canon_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code);
// "RAW + JPEG Fine Large" and the like; "unknown" for a value that is no image format.
void mtp_canon_image_format_text(const MtpValue& value, string_t& text);
// The image count of an image format value, 1 for any other value.
u32 mtp_canon_photos_per_capture(const MtpValue& value);
// Packs an image format (count, then kind, size class and quality of each image) as its value.
u64 mtp_canon_image_format_pack(u32 count, const u32 (&kind)[2], const u32 (&size)[2],
                                const u32 (&quality)[2]);

// ---- events ----

// Drops the transport's events, runs one GetEvent pass and ends an autofocus whose time ran out.
void mtp_canon_poll_events(mtpdevice_t& device);
// Processes deferred objects and transfers (unless opening), then one GetEvent exchange and the
// decoding of its records. False when the exchange fails or the reply holds no record size.
bool mtp_canon_get_event(mtpdevice_t& device);
// TransferComplete (ok) or CancelTransfer of a transferred object, then PCHDDCapacity once nothing
// waits for download.
void mtp_canon_complete_transfer(mtpdevice_t& device, u32 handle, bool transferred, bool ok);

// ---- shutter, captures and autofocus ----

// RemoteReleaseOn (level, b): level 1 half, 2 full press (a level above 2 asserts and becomes 0). On
// success the shutter button is supported and at that level; a failure keeps the recorded state.
bool mtp_canon_press(mtpdevice_t& device, u32 level, u32 b);
// RemoteReleaseOff (level): level 2 leaves the button half pressed, 0 and 1 release it (a level
// above 2 asserts and becomes 0). The state is stored on success only.
bool mtp_canon_release(mtpdevice_t& device, u32 level);
// Half press, the owner notified, full press, then the full press released (when it went out) and
// the half press always; the result is the full press's. The event stream ends the capture.
bool mtp_canon_capture(mtpdevice_t& device);
// The owner notified, then RemoteRelease (bodies without the half and full press).
bool mtp_canon_capture_remote_release(mtpdevice_t& device);
// The drive-mode timer override, then the half and the full press: true when both went out.
bool mtp_canon_start_bulb(mtpdevice_t& device);
// The full press released, then the half press.
bool mtp_canon_end_bulb(mtpdevice_t& device);
// Moves the shutter button from its recorded state to `state` (ShutterButton) by presses and releases.
bool mtp_canon_set_shutter_button(mtpdevice_t& device, u8 state);
// DoAf (falling back to a half press when DoAf fails and the release operations are listed), then the
// 4-second autofocus timer. False in manual focus (Canon_FocusMode 3).
bool mtp_canon_autofocus_doaf(mtpdevice_t& device);
// A half press, then the 4-second autofocus timer. False in manual focus.
bool mtp_canon_autofocus_half_press(mtpdevice_t& device);

// ---- downloads ----

// A transfer the camera announced is read in phased GetPartialObject chunks (handle, offset, length,
// phase) into the buffer; an empty chunk or a failed read fails it. Card objects go through GetObject.
bool mtp_canon_download_object(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);
// Streams the object into its photo file in phased GetPartialObject chunks.
bool mtp_canon_save_object(mtpdevice_t& device, mtpobject_t& object);

// ---- live view and movies ----

// Live view on Canon_EVFOutputDevice (2 on; off 1 on EVF-style models, else 0), LvAfSystem set to 1
// when switching on, a pending autofocus ended when switching off; nothing written when the camera
// already is in the wanted state.
bool mtp_canon_enable_liveview(mtpdevice_t& device, bool on);
// Live view, zoom and depth-of-field preview state read from the camera.
void mtp_canon_update_liveview(mtpdevice_t& device);
// The status, then while live view is on one GetViewFinderData reply walked block by block: the
// frame published and counted, zoom, focus, magnified position, AF frame and sensor size.
void mtp_canon_get_liveview_image(mtpdevice_t& device);
// Zoom 5 (on) or 1 (off); refused while live view is off or the camera reports a busy status.
bool mtp_canon_enable_liveview_zoom(mtpdevice_t& device, bool on);
// ZoomPosition at the last frame's position plus (x, y), each at least 0; refused without live view.
bool mtp_canon_set_liveview_position(mtpdevice_t& device, s32 x, s32 y);
// DriveLens Near1-3 as 1-3, Far1-3 as 0x8001-0x8003; refused without live view.
bool mtp_canon_move_liveview_focus(mtpdevice_t& device, u8 step);
bool mtp_canon_enable_liveview_dof(mtpdevice_t& device, bool on);
// Starting: the Storage held on "Card" (read-only) while recording, live view on, record status 4.
// Stopping: record status 0. True whenever the camera has the record status.
bool mtp_canon_enable_video(mtpdevice_t& device, bool on);
void mtp_canon_update_video(mtpdevice_t& device);

// ---- power, clock, errors ----

void mtp_canon_update_battery(mtpdevice_t& device);
// The clock on Canon_UTCTime, else Canon_CameraTime: u32 seconds since 1970.
bool mtp_canon_read_clock(mtpdevice_t& device);
bool mtp_canon_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit);
// General_Error of RequestDevicePropValue or DoAf and ObjectNotReady of GetViewFinderData are
// expected answers: neither counted nor logged.
bool mtp_canon_record_error(mtpdevice_t& device, u16 operation, u16 response);

// ---- settings ----

// Storage over Canon_CaptureDestination: "Card", "Disk", "Both", "JPEG".
bool mtp_canon_storage_refresh(mtpdevice_t& device, MtpProperty& property);
bool mtp_canon_storage_select(mtpdevice_t& device, MtpProperty& property, s32 index);
// Bulb on: a self-timer drive mode (7, 16, 17) is set to 0 and remembered; bulb off: the remembered
// drive mode is written back.
void mtp_canon_override_drive_mode(mtpdevice_t& device, bool bulb);

} // namespace qm
