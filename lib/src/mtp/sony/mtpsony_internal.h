#pragma once
// What the Sony drivers' source files share (the Alpha driver and the UMC/SDIO driver): small helpers
// over the device record and the property entries. Not part of the drivers' interface.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/mtp/mtpdevice.h"

#include <initializer_list>

namespace qm {

// Operation and property codes, object handles and limits the Alpha and UMC source files share.
constexpr u16 OP_GetPartialObject = 0x101B;
constexpr u16 OP_GetDevicePropDescEx = 0x9203;
constexpr u16 OP_GetDevicePropValueEx = 0x9204;
constexpr u16 OP_SetDevicePropValueEx = 0x9205;
constexpr u16 OP_GetDevicePropValues = 0x9209;
constexpr u16 PROP_Compression = 0x5004;
constexpr u16 PROP_FNumber = 0x5007;
constexpr u16 PROP_FocusMode = 0x500A;
constexpr u16 PROP_ExposureBias = 0x5010;
constexpr u16 PROP_ImageSize = 0xD203;
constexpr u16 PROP_ShutterSpeed = 0xD20D;
constexpr u16 PROP_ColourTemperature = 0xD20F;
constexpr u16 PROP_ISO = 0xD21E;
constexpr u16 PROP_StorageMode = 0xD222;
constexpr u16 PROP_PXShootStatus = 0xD239;
constexpr u16 PROP_PXPhotos = 0xD23A;
constexpr u16 PROP_FileFormat = 0xD253;
constexpr u16 PROP_LiveviewZoom = 0xD254;
constexpr u32 SHOT_HANDLE = 0xFFFFC001;
constexpr u32 NEWEST_PROTOCOL = 300;
constexpr s64 CAPTURE_LIMIT_S = 4;
constexpr s64 AUTOFOCUS_LIMIT_S = 4;
constexpr u16 OP_GetObject = 0x1009;
constexpr u32 LIVEVIEW_HANDLE = 0xFFFFC002;
constexpr u8 DIRECTION_None = 6;
constexpr u16 PROP_WhiteBalance = 0x5005;
constexpr u16 PROP_UmcFocusMode = 0xD6CB;

struct mtppropertyinfo_t;
struct sonywalk_t;
struct MtpValue;

// The camera's serial number; during the setup, before the record has it, the DeviceInfo's.
const char* sony_name(const mtpdevice_t& device);
mtpparams_t sony_params(std::initializer_list<u32> values);
bool sony_listed_operation(const mtpdevice_t& device, u16 code);
bool sony_listed_property(const mtpdevice_t& device, u16 code);
// Appends the code unless the list has it already; the list is then unsorted.
void sony_add_code(array_t<u16>& list, u16 code);
// Files a vendor code under the camera's properties, events or operations by its kind; `family`
// names the protocol in the Warning for a code of no known kind.
void sony_map_code(mtpdevice_t& device, u16 code, const char* family);
// Logs "failed to extract PTP propertyinfo" with the field and the property's name; returns false.
bool sony_parse_failed(const mtppropertyinfo_t& prop, const char* field);
// The entry back to invalid and empty: no values, an empty dataset, before it is parsed again.
void sony_reset_entry(mtppropertyinfo_t& prop);

// How a driver reads the records of its all-properties reply. parse reads the record at the offset,
// its code first, into the entry and moves the offset past it (false: the record is broken);
// compute_str gives a value's text; log_change logs the text of a value that changed.
struct sonyrecordreader_t {
    bool (*parse)(mtpdevice_t& device, mtppropertyinfo_t& prop, const mtpbuffer_t& buffer, u64& offset);
    void (*compute_str)(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code);
    void (*log_change)(mtpdevice_t& device, const mtppropertyinfo_t& prop, const string_t& text);
};

// Walks the records of an all-properties reply from the offset on into the device's entries, at most
// `count` of them (only a hint: the walk also ends when the bytes run out or a record cannot be
// parsed). A record without an entry is read past so that the later ones still apply. A record whose
// bytes equal those of the kept reply at the same place, while nothing before it has shifted and its
// entry still holds what that record gave it, is stepped over; every other record is parsed and a
// changed text logged. The reply is then kept in `walk`, up to the last whole record.
void sony_walk_records(mtpdevice_t& device, sonywalk_t& walk, const mtpbuffer_t& buffer, u64 offset,
                       u64 count, const sonyrecordreader_t& reader);

} // namespace qm
