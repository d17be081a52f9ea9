#pragma once
// The Sony Alpha driver: the hooks of cameras of the SonyAlpha protocol. The PC-mode handshake
// unlocks the extension and merges its codes into the DeviceInfo lists; the shutter button is
// pressed and released remotely by device command (half press 0xD2C1, full press 0xD2C2; value 2
// press, 1 release); properties are described in Sony's own record layout, one at a time or all at
// once, and shown with Sony's value texts. The driver's state is the device's `sony` member.
// Everything runs on the camera thread through the device's transactions, with the thread's buffer.

#include "qm/core/base.h"

namespace qm {

class MtpProperty;
struct mtpbuffer_t;
struct mtpdevice_t;
struct mtppropertyinfo_t;
struct MtpValue;

// Fills every hook slot and binds the settings; runs the handshake. Asserts the SonyAlpha protocol.
void mtp_sony_setup(mtpdevice_t& device);

// ---- connection ----

// SetPCMode with the phase, only when the camera lists the operation.
bool mtp_sony_set_pc_mode(mtpdevice_t& device, u32 phase);
// GetDeviceInfoEx(300): the protocol version and the extension's code lists.
bool mtp_sony_read_device_info_ex(mtpdevice_t& device);
// Adds a code to the DeviceInfo list of its type; other types are dropped with a Warning.
void mtp_sony_map_code(mtpdevice_t& device, u16 code);
// The device command with a 16- or 8-bit little-endian value; false without sending when the camera
// does not list SendDeviceCommand.
bool mtp_sony_send_command16(mtpdevice_t& device, u16 code, u16 value);
bool mtp_sony_send_command8(mtpdevice_t& device, u16 code, u8 value);
bool mtp_sony_connect(mtpdevice_t& device);
void mtp_sony_close(mtpdevice_t& device);
void mtp_sony_update_battery(mtpdevice_t& device);
// SetPCMode answered General_Error is not counted.
bool mtp_sony_record_error(mtpdevice_t& device, u16 operation, u16 response);
// A zero-length GetObjectInfo is not counted.
bool mtp_sony_record_zero_read(mtpdevice_t& device, u16 operation);

// ---- capture, autofocus, shutter button ----

void mtp_sony_poll_events(mtpdevice_t& device);
void mtp_sony_handle_event(mtpdevice_t& device, u16 code, u32 param);
bool mtp_sony_capture(mtpdevice_t& device);
bool mtp_sony_autofocus(mtpdevice_t& device);
bool mtp_sony_set_shutter_button(mtpdevice_t& device, u8 state);

// ---- property descriptions and texts ----

bool mtp_sony_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop);
bool mtp_sony_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop);
bool mtp_sony_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop, const MtpValue& value);
// GetDevicePropValues: every record applied to its entry. A record without an entry is parsed into
// a scratch entry and skipped; the walk ends at the first record that cannot be parsed or when the
// bytes run out, whatever the count says.
void mtp_sony_read_all_properties(mtpdevice_t& device);
// One Sony description record at the offset, advancing it; the Sony rules for offered values and
// writability applied.
bool mtp_sony_parse_devicepropdesc(mtppropertyinfo_t& prop, u32 protocol_version, const mtpbuffer_t& buffer,
                                   u64& offset);
void mtp_sony_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code);
// True when an enumerated value must not be offered (drive modes without a text).
bool mtp_sony_drop_value(u8 protocol, u16 code, u64 value);
bool mtp_sony_is_forced_writeable(u8 protocol, u16 code);
// Older bodies: the setting's primary code sent as a device command with the signed delta.
bool mtp_sony_step_property(mtpdevice_t& device, MtpProperty& property, s32 delta);

// ---- settings built from several properties ----

// Quality from an image size property and a quality property (compression, file format, or the UMC
// compression): one row per size and quality, "RAW" only with the last size named "Large", sorted
// byte-wise, each row's raw value (size index << 16) | quality index, at most QUALITY_MAX_ROWS rows
// (the first ones in size order). The range is rebuilt when either description changed, the value
// when either value changed; photos per capture follow.
bool mtp_sony_refresh_quality_codes(mtpdevice_t& device, MtpProperty& property, u16 size_code,
                                    u16 quality_code);
// Quality of a Sony Alpha body: ImageSize with FileFormat when the camera lists FileFormat, else with
// CompressionSetting.
bool mtp_sony_refresh_quality(mtpdevice_t& device, MtpProperty& property);
// Writes only what differs from the current row: the quality, or the size and then (5 ms later) the
// quality. Without a current row both are written.
bool mtp_sony_select_quality(mtpdevice_t& device, MtpProperty& property, s32 index);
// FileFormat, then ImageSize, always both.
bool mtp_sony_select_quality_fileformat(mtpdevice_t& device, MtpProperty& property, s32 index);
// A value only while the white balance is in colour-temperature mode (0x8012).
bool mtp_sony_refresh_colour_temperature(mtpdevice_t& device, MtpProperty& property);
// The same with the white balance read from the given property (the UMC bodies have their own).
bool mtp_sony_refresh_colour_temperature_with(mtpdevice_t& device, MtpProperty& property, u16 white_balance);
// "Off", then one row per shot count above 1.
bool mtp_sony_refresh_pixel_shift(mtpdevice_t& device, MtpProperty& property);
bool mtp_sony_select_pixel_shift(mtpdevice_t& device, MtpProperty& property, s32 index);
// StorageMode through the generic hooks when the camera lists it, else "Disk" only, kept locally;
// the device's storage mode follows the value text.
bool mtp_sony_refresh_storage(mtpdevice_t& device, MtpProperty& property);
bool mtp_sony_select_storage(mtpdevice_t& device, MtpProperty& property, s32 index);

// ---- live view, focus and power zoom ----

bool mtp_sony_enable_liveview(mtpdevice_t& device, bool enable);
// The sensor and zoom regions from the sensor size and LiveviewZoom (scale << 32 | x << 16 | y, the
// window's centre in a 640 x 480 grid).
void mtp_sony_update_liveview(mtpdevice_t& device);
// The live view object 0xFFFFC002; the image's offset inside it is searched once and then reused
// for as long as a JPEG starts there.
void mtp_sony_get_liveview_image(mtpdevice_t& device);
bool mtp_sony_enable_liveview_zoom(mtpdevice_t& device, bool enable);
// Moves the zoom window by sensor pixels, kept inside the grid.
bool mtp_sony_set_liveview_position(mtpdevice_t& device, s32 dx, s32 dy);
bool mtp_sony_move_liveview_focus(mtpdevice_t& device, u8 step);
bool mtp_sony_write_liveview_zoom(mtpdevice_t& device, u32 scale, u16 x, u16 y);
bool mtp_sony_powerzoom_to(mtpdevice_t& device, s32 target);
bool mtp_sony_powerzoom_move(mtpdevice_t& device, u8 step);
bool mtp_sony_powerzoom_stop(mtpdevice_t& device);
// One step of a power zoom move: a pulse towards the target, or the end of the move.
void mtp_sony_powerzoom_step(mtpdevice_t& device);
// Zoom command for the milliseconds, then stop; the first command's result.
bool mtp_sony_powerzoom_pulse(mtpdevice_t& device, u8 step, s32 milliseconds);

} // namespace qm
