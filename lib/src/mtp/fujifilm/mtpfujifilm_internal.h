#pragma once
// What the Fujifilm driver's source files share: the codes they speak and small helpers over the
// device's transactions. Not part of the driver's interface.

#include "qm/core/base.h"
#include "qm/mtp/fujifilm/mtpfujifilm.h"
#include "qm/mtp/mtpdevice.h"

#include <initializer_list>

namespace qm {

// The storage id that names every storage of the camera.
constexpr u32 ALL_STORAGES = 0xFFFFFFFF;

enum : u16 {
    OP_GetNumObjects = 0x1006,
    OP_GetObjectHandles = 0x1007,
    OP_GetObjectInfo = 0x1008,
    OP_GetObject = 0x1009,
    OP_DeleteObject = 0x100B,
    OP_InitiateCapture = 0x100E,
    OP_GetDevicePropValue = 0x1015,
    OP_TerminateOpenCapture = 0x1018,
    OP_InitiateOpenCapture = 0x101C,

    PROP_ImageSize = 0x5003,
    PROP_WhiteBalance = 0x5005,
    PROP_FNumber = 0x5007,
    PROP_FocusMode = 0x500A,
    PROP_ExposureTime = 0x500D,
    PROP_ProgramMode = 0x500E,
    PROP_ExposureIndex = 0x500F,
    PROP_ExposureBias = 0x5010,
    PROP_DateTime = 0x5011,
    PROP_StillCaptureMode = 0x5013,
    PROP_WBColorTuning = 0xD017,
    PROP_ImageQuality = 0xD018,
    PROP_LiveZoom = 0xD01B,
    PROP_FocusPoints = 0xD025,
    PROP_AFC = 0xD10A,
    PROP_AFS = 0xD10B,
    PROP_FocalLength = 0xD170,
    PROP_FocusPos = 0xD171,
    PROP_LiveViewQuality = 0xD173,
    PROP_LiveViewImageSize = 0xD174,
    PROP_FunctionMode = 0xD201,
    PROP_Priority = 0xD207,
    PROP_CaptureFunction = 0xD208,
    PROP_AFStatus = 0xD209,
    PROP_MediaRecord = 0xD20C,
    PROP_ReleaseStatus = 0xD224,
    PROP_FocusArea0 = 0xD347,
    PROP_BatteryInfo = 0xD36A,
    PROP_LensZoomPos = 0xD38C,
    PROP_FNumberList = 0xD38D,
    PROP_FocusAreaCurrent = 0xD395,
};

// The camera's serial number; during the setup, before the record has it, the DeviceInfo's.
const char* fujifilm_name(const mtpdevice_t& device);
mtpparams_t fujifilm_params(std::initializer_list<u32> values);
bool fujifilm_listed_property(const mtpdevice_t& device, u16 code);
bool fujifilm_listed_operation(const mtpdevice_t& device, u16 code);
// Queues the codes of every bound setting (or of the ControlMode setting only) for a re-read.
void fujifilm_mark_settings_changed(mtpdevice_t& device, bool control_mode_only);
// GetDevicePropValue of the code into the buffer.
bool fujifilm_read_value(mtpdevice_t& device, u16 code, mtpbuffer_t& buffer);
// GetDevicePropValue of a string property ("%s] Fujifilm %s not a string (%llu bytes)" otherwise).
bool fujifilm_read_string(mtpdevice_t& device, u16 code, string_t& text);
bool fujifilm_write_string(mtpdevice_t& device, u16 code, const string_t& text);
// The current value of a property the driver reads as one integer. False when the camera describes
// the property with another type (a text, a list): there is no value, and the first such read of
// the property on the connection logs one Warning.
bool fujifilm_integer_value(mtpdevice_t& device, const mtppropertyinfo_t& prop, s32& value);
// Whether the property's enumeration is a list of integers; a list of texts gives the same Warning.
bool fujifilm_integer_list(mtpdevice_t& device, const mtppropertyinfo_t& prop);

} // namespace qm
