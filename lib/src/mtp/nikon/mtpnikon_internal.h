/*
 * Lets the driver's hooks ask whether a body supports a feature before they use it. A hook tests a
 * code with listed_operation or listed_property, which consult only the device info already held
 * in the device. It then issues the command, with any arguments packed by params_of.
 */
#pragma once
// The Nikon operation and property codes and the checks of what the camera lists, shared by the
// driver's source files.

#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpdeviceinfo.h"

#include <initializer_list>

namespace qm {

constexpr u16 OP_StartLiveView = 0x9201;
constexpr u16 OP_EndLiveView = 0x9202;
constexpr u16 OP_GetLiveViewImage = 0x9203;
constexpr u16 OP_MfDrive = 0x9204;
constexpr u16 OP_ChangeAfArea = 0x9205;
constexpr u16 OP_InitiateCaptureRecInMedia = 0x9207;
constexpr u16 OP_StartMovieRecInCard = 0x920A;
constexpr u16 PROP_CompressionSetting = 0x5004;
constexpr u16 PROP_WbColorTemp = 0xD01E;
constexpr u16 PROP_ShutterSpeed = 0xD100;
constexpr u16 PROP_ExternalDCIN = 0xD101;
constexpr u16 PROP_RecordingMedia = 0xD10B;
constexpr u16 PROP_USBSpeed = 0xD10C;
constexpr u16 PROP_AFModeSelect = 0xD161;
constexpr u16 PROP_LiveViewStatus = 0xD1A2;
constexpr u16 PROP_LiveViewImageZoomRatio = 0xD1A3;
constexpr u16 PROP_LiveViewExposurePreview = 0xD1A5;
constexpr u16 PROP_LiveViewZoomArea = 0xD1BD;
constexpr u16 PROP_ApplicationMode = 0xD1F0;
constexpr u16 PROP_AfAtLiveView = 0xD05D;
constexpr u16 PROP_LiveViewImageSize = 0xD1AC;
constexpr u16 PROP_CameraLiveViewStatus = 0xD1B8;

// The parameters of one operation.
inline mtpparams_t params_of(std::initializer_list<u32> values) {
    // The loop appends at params.count, so the empty initialisation matters: params_of({2, 80})
    // ends with count 2 and the values 2 and 80 in that order. Callers must pass no more values
    // than the array holds.
    mtpparams_t params{};
    for (const u32 value : values) {
        params.values[params.count++] = value;
    }
    return params;
}

inline bool listed_operation(const mtpdevice_t& device, u16 code) {
    return mtpdeviceinfo_has_operation(device.device_info, code);
}

inline bool listed_property(const mtpdevice_t& device, u16 code) {
    return mtpdeviceinfo_has_property(device.device_info, code);
}

} // namespace qm
