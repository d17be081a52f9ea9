/*
 * Gives the Canon sources one set of operation, response and property codes, with small inline
 * helpers for building command parameters and asking what a device lists. The event decoder
 * switches on the property codes, and the live view hooks pass the same codes when they read and
 * write settings. The helpers keep no state: they look only at the device or values they are
 * given.
 */
#pragma once
// Codes and small helpers shared by the Canon driver's sources.

#include "qm/core/base.h"
#include "qm/mtp/mtpdevice.h"

#include <initializer_list>

namespace qm::canon {

constexpr u16 OP_GetPartialObject = 0x101B;
constexpr u16 OP_GetPartialObjectEx = 0x9107;
constexpr u16 OP_GetDeviceInfoEx = 0x9108;
constexpr u16 OP_RemoteRelease = 0x910F;
constexpr u16 OP_SetDevicePropValueEx = 0x9110;
constexpr u16 OP_SetRemoteMode = 0x9114;
constexpr u16 OP_SetEventMode = 0x9115;
constexpr u16 OP_GetEvent = 0x9116;
constexpr u16 OP_TransferComplete = 0x9117;
constexpr u16 OP_CancelTransfer = 0x9118;
constexpr u16 OP_PCHDDCapacity = 0x911A;
constexpr u16 OP_RequestDevicePropValue = 0x9127;
constexpr u16 OP_RemoteReleaseOn = 0x9128;
constexpr u16 OP_RemoteReleaseOff = 0x9129;
constexpr u16 OP_GetViewFinderData = 0x9153;
constexpr u16 OP_DoAf = 0x9154;
constexpr u16 OP_DriveLens = 0x9155;
constexpr u16 OP_Zoom = 0x9158;
constexpr u16 OP_ZoomPosition = 0x9159;
constexpr u16 OP_AfCancel = 0x9160;
constexpr u16 RC_GeneralError = 0x2002;
constexpr u16 RC_ObjectNotReady = 0xA102;

constexpr u16 PROP_BatteryLevel = 0x5001;
constexpr u16 PROP_DateTime = 0x5011;
constexpr u16 PROP_Aperture = 0xD101;
constexpr u16 PROP_ShutterSpeed = 0xD102;
constexpr u16 PROP_ISOSpeed = 0xD103;
constexpr u16 PROP_ExpCompensation = 0xD104;
constexpr u16 PROP_AutoExposureMode = 0xD105;
constexpr u16 PROP_DriveMode = 0xD106;
constexpr u16 PROP_MeteringMode = 0xD107;
constexpr u16 PROP_FocusMode = 0xD108;
constexpr u16 PROP_WhiteBalance = 0xD109;
constexpr u16 PROP_BatteryPower = 0xD111;
constexpr u16 PROP_BatterySelect = 0xD112;
constexpr u16 PROP_CameraTime = 0xD113;
constexpr u16 PROP_AvailableShots = 0xD11B;
constexpr u16 PROP_CaptureDestination = 0xD11C;
constexpr u16 PROP_ImageFormat = 0xD120;
constexpr u16 PROP_ImageFormatExtHD = 0xD123;
constexpr u16 PROP_MirrorUpSetting = 0xD13A;
constexpr u16 PROP_UTCTime = 0xD17C;
constexpr u16 PROP_CustomFuncEx = 0xD1A0;
constexpr u16 PROP_SerialNumber = 0xD1AF;
constexpr u16 PROP_EVFOutputDevice = 0xD1B0;
constexpr u16 PROP_EVFMode = 0xD1B1;
constexpr u16 PROP_DepthOfFieldPreview = 0xD1B2;
constexpr u16 PROP_EVFRecordStatus = 0xD1B8;
constexpr u16 PROP_LvAfSystem = 0xD1BA;
constexpr u16 PROP_MirrorLockupState = 0xD1BF;
constexpr u16 PROP_FocusInfoEx = 0xD1D3;

constexpr u32 FUNCTION_MirrorLockup = 0x60F;
// The core's property-change requests: every setting's refresh runs.
constexpr u32 REQUEST_PropertyChange = MTPREQUEST_Properties | MTPREQUEST_PropertyRanges;

// Accepts the whole range from 0xD120 to 0xD123, both ends included, so 0xD122 counts although it
// has no constant here.
inline bool is_image_format(u16 code) {
    return code >= PROP_ImageFormat && code <= PROP_ImageFormatExtHD;
}

// Gives log lines a string even before the serial is known, because %s must not be handed a null
// pointer. The result points into the device, so it is meant for immediate use.
inline const char* name_of(const mtpdevice_t& device) {
    return device.camera.serial.cstr ? device.camera.serial.cstr : "";
}

// The count follows the values stored, so params_of({5}) has count 1. Values past the eighth are
// dropped without notice, which keeps the index inside the array.
inline mtpparams_t params_of(std::initializer_list<u32> values) {
    mtpparams_t params{};
    for (const u32 value : values) {
        if (params.count < 8) params.values[params.count++] = value;
    }
    return params;
}

// Answers from the device information already held, not by asking the camera.
inline bool listed_operation(const mtpdevice_t& device, u16 code) {
    return mtpdeviceinfo_has_operation(device.device_info, code);
}

inline bool listed_property(const mtpdevice_t& device, u16 code) {
    return mtpdeviceinfo_has_property(device.device_info, code);
}

// The 32-bit value of an integer property, 0 for any other.
u32 value_u32(const MtpValue& value);

} // namespace qm::canon
