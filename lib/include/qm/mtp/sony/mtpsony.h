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

} // namespace qm
