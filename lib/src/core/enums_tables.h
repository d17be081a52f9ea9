#pragma once
// The text tables of the shared enums (enums_tables.cpp), read by the text functions of enums.h.
// Every table is constant data, initialised before any code runs.

#include "qm/core/base.h"

namespace qm {

// The texts of one enum indexed by value. An empty text marks a value that has no text.
struct enumtexts_t {
    const string_t* texts;
    u32 count;
};

extern const enumtexts_t ControlMode_texts;
extern const enumtexts_t FocusStep_texts;
extern const enumtexts_t PowerSource_texts;
extern const enumtexts_t ZoomStep_texts;
extern const enumtexts_t CameraPropertyType_texts;
extern const enumtexts_t CameraSelectionMode_texts;
extern const enumtexts_t ShutterButton_texts;
extern const enumtexts_t CameraStatus_texts;
extern const enumtexts_t StorageMode_texts;
extern const enumtexts_t DiscoveryMode_texts;
extern const enumtexts_t LayoutMode_texts;
extern const enumtexts_t GridNetworkMode_texts;
extern const enumtexts_t NodeSelectionMode_texts;
extern const enumtexts_t GridNodeStatus_texts;
extern const enumtexts_t BackupMode_texts;
extern const enumtexts_t ImageFormat_texts;
extern const enumtexts_t MsgType_texts;
extern const enumtexts_t MtpPropertyForm_texts;
extern const enumtexts_t MtpVendor_texts;
extern const enumtexts_t MtpProtocol_texts;
extern const enumtexts_t Orientation_texts;
extern const enumtexts_t BackupStatus_texts;
extern const enumtexts_t PhotoLocation_texts;
extern const enumtexts_t PhotoSelectionMode_texts;
extern const enumtexts_t PixelFormat_texts;
extern const enumtexts_t SchemaTable_texts;
extern const enumtexts_t TransportType_texts;
extern const enumtexts_t LogCategory_texts;
// Indexed by bit number: bit 0 (Info) to bit 6 (Verbose).
extern const enumtexts_t LogLevel_bit_texts;
// PTP data types: scalars indexed by code (1 to 10), arrays by code - 0x4000 (1 to 10); index 0 of
// both is empty. The two string types stand apart.
extern const enumtexts_t MtpDataType_scalar_texts;
extern const enumtexts_t MtpDataType_array_texts;
extern const string_t MtpDataType_astr_text;
extern const string_t MtpDataType_str_text;

} // namespace qm
