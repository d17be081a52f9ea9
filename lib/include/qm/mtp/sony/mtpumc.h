#pragma once
// The Sony UMC driver: the hooks of cameras of the SonyUMC protocol (the UMC-R10C), which speak
// Sony's SDIO extension. The SDIO handshake unlocks it and merges its codes into the DeviceInfo
// lists; every poll reads all property descriptions in one dataset, so the single-property readers
// do nothing; the camera is driven by controls (S1 focus 0xD61D and S2 release 0xD617 buttons, value
// 2 press, 1 release; movie recording, continuous zoom and focus). The driver's state is the
// device's `umc` member. Everything runs on the camera thread through the device's transactions.

#include "qm/core/base.h"
#include "qm/core/time.h"

namespace qm {

class MtpProperty;
struct mtpdevice_t;
struct mtppropertyinfo_t;
struct MtpValue;

// Fills every hook slot and binds the settings; runs the handshake. Asserts the SonyUMC protocol.
void mtp_umc_setup(mtpdevice_t& device);

// ---- properties ----

// Adds a code to the DeviceInfo list of its type (once); other types are dropped with a Warning.
void mtp_umc_map_code(mtpdevice_t& device, u16 code);
// A control with its value: 16 bits for the buttons, movie, zoom and focus controls, 8 bits for the
// exposure steps. Any other code is a programming error and sends nothing.
bool mtp_umc_control(mtpdevice_t& device, u16 code, u16 value);
bool mtp_umc_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop);
bool mtp_umc_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop);
bool mtp_umc_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop, const MtpValue& value);
// GetAllExtDevicePropInfo: every record applied to its entry. A record without an entry is parsed
// into a scratch entry and skipped; the walk ends at the first record that cannot be parsed or when
// the bytes run out, whatever the count says. Then the bulb state and the zoom position.
void mtp_umc_read_all_properties(mtpdevice_t& device);
void mtp_umc_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code);
// The setting's code sent as a control with the signed 8-bit delta.
bool mtp_umc_step_property(mtpdevice_t& device, MtpProperty& property, s32 delta);
bool mtp_umc_refresh_quality(mtpdevice_t& device, MtpProperty& property);
// Compression first when the current quality holds RAW, else the image size first; always both.
bool mtp_umc_select_quality(mtpdevice_t& device, MtpProperty& property, s32 index);
bool mtp_umc_refresh_colour_temperature(mtpdevice_t& device, MtpProperty& property);
void mtp_umc_update_battery(mtpdevice_t& device);
bool mtp_umc_read_clock(mtpdevice_t& device);
bool mtp_umc_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit);

// ---- session, capture, focus, video, live view and power zoom ----

bool mtp_umc_open(mtpdevice_t& device);
bool mtp_umc_connect(mtpdevice_t& device);
void mtp_umc_close(mtpdevice_t& device);
void mtp_umc_poll_events(mtpdevice_t& device);
bool mtp_umc_capture(mtpdevice_t& device);
bool mtp_umc_autofocus(mtpdevice_t& device);
bool mtp_umc_start_bulb(mtpdevice_t& device);
bool mtp_umc_end_bulb(mtpdevice_t& device);
bool mtp_umc_enable_liveview(mtpdevice_t& device, bool enable);
void mtp_umc_update_liveview(mtpdevice_t& device);
// The live view object 0xFFFFC002: u32 offset and u32 size of the frame inside the payload.
void mtp_umc_get_liveview_image(mtpdevice_t& device);
bool mtp_umc_move_liveview_focus(mtpdevice_t& device, u8 step);
bool mtp_umc_enable_video(mtpdevice_t& device, bool enable);
void mtp_umc_update_video(mtpdevice_t& device);
bool mtp_umc_powerzoom_to(mtpdevice_t& device, s32 target);
bool mtp_umc_powerzoom_move(mtpdevice_t& device, u8 step);
bool mtp_umc_powerzoom_stop(mtpdevice_t& device);
// One step of a power zoom move: the zoom control held towards the target, or the end of the move.
void mtp_umc_zoom_step(mtpdevice_t& device);
// Lets go of the zoom control held and clears the target.
void mtp_umc_zoom_release(mtpdevice_t& device);

} // namespace qm
