// Text forms of the shared enums: lookups in the constant tables of enums_tables.cpp.

#include "qm/core/enums.h"

#include "core/enums_tables.h"
#include "qm/core/string.h"

namespace qm {

namespace {

// Turns enum values into text and text back into values through constant tables indexed by the
// numeric value. The to_string functions return references to static texts, so nothing is
// allocated and the caller frees nothing. The from_string functions search the same table and
// return a fallback when nothing matches, usually the enum's Count. Log levels and MTP data types
// are not plain indexes, so their functions first reduce the value to one.
constexpr string_t empty_enum_text = QM_STATIC_STRING("");

// The value's text, or the empty text for a value outside the table.
const string_t& enum_text(const enumtexts_t& table, u32 value) {
    // The value may come from a cast and lie outside the enum, so the bound is checked before the
    // table is indexed; a negative number converted to u32 is huge and is caught as well.
    if (value >= table.count) return empty_enum_text;
    return table.texts[value];
}

// The first value, in value order, whose text equals `text` ignoring ASCII case; values without a
// text never match. `fallback` when none does.
u32 enum_value(const enumtexts_t& table, const string_t& text, u32 fallback) {
    // Empty input names no value, so it gets the fallback without a search.
    if (string_is_empty(text)) return fallback;
    // With the texts "", "Auto" and "AUTO" at 0, 1 and 2, the input "auto" gives 1: the gap at 0
    // is skipped and the lower of two equal texts wins. Value 2 would therefore not survive a
    // round trip through its text.
    for (u32 value = 0; value < table.count; ++value) {
        const string_t& candidate = table.texts[value];
        if (string_not_empty(candidate) && string_eq_nocase(candidate, text)) return value;
    }
    return fallback;
}

} // namespace

const string_t& ControlMode_to_string(ControlMode value) {
    return enum_text(ControlMode_texts, value);
}
ControlMode ControlMode_from_string(const string_t& text) {
    // The Count enumerator stands for "no match" here and in most of the functions below. It is
    // not a real value, so callers must test for it before they use the result as an index.
    return ControlMode(enum_value(ControlMode_texts, text, CONTROLMODE_Count));
}

const string_t& FocusStep_to_string(FocusStep value) {
    return enum_text(FocusStep_texts, value);
}
FocusStep FocusStep_from_string(const string_t& text) {
    return FocusStep(enum_value(FocusStep_texts, text, FOCUSSTEP_Count));
}

const string_t& PowerSource_to_string(PowerSource value) {
    return enum_text(PowerSource_texts, value);
}
PowerSource PowerSource_from_string(const string_t& text) {
    // Unmatched text becomes the enum's own Unknown value and not Count, so a caller cannot tell a
    // misspelt text from one that names Unknown.
    return PowerSource(enum_value(PowerSource_texts, text, POWERSOURCE_Unknown));
}

const string_t& ZoomStep_to_string(ZoomStep value) {
    return enum_text(ZoomStep_texts, value);
}
ZoomStep ZoomStep_from_string(const string_t& text) {
    return ZoomStep(enum_value(ZoomStep_texts, text, ZOOMSTEP_Count));
}

const string_t& CameraPropertyType_to_string(CameraPropertyType value) {
    return enum_text(CameraPropertyType_texts, value);
}
CameraPropertyType CameraPropertyType_from_string(const string_t& text) {
    return CameraPropertyType(enum_value(CameraPropertyType_texts, text, CAMERAPROPERTYTYPE_Count));
}
// Takes the raw number so that it can be checked before it is cast to the enum. Count itself is
// rejected, which means that the no-match result of CameraPropertyType_from_string fails this test
// too.
bool CameraPropertyType_is_valid(u32 value) {
    return value < CAMERAPROPERTYTYPE_Count;
}

const string_t& ShutterButton_to_string(ShutterButton value) {
    return enum_text(ShutterButton_texts, value);
}
ShutterButton ShutterButton_from_string(const string_t& text) {
    return ShutterButton(enum_value(ShutterButton_texts, text, SHUTTERBUTTON_Count));
}
// Tests the range only; a value inside it may still have an empty text in the table.
bool ShutterButton_is_valid(u32 value) {
    return value < SHUTTERBUTTON_Count;
}

const string_t& CameraStatus_to_string(CameraStatus value) {
    return enum_text(CameraStatus_texts, value);
}
CameraStatus CameraStatus_from_string(const string_t& text) {
    return CameraStatus(enum_value(CameraStatus_texts, text, CAMERASTATUS_Count));
}

const string_t& StorageMode_to_string(StorageMode value) {
    return enum_text(StorageMode_texts, value);
}
StorageMode StorageMode_from_string(const string_t& text) {
    return StorageMode(enum_value(StorageMode_texts, text, STORAGEMODE_Count));
}

const string_t& CameraSelectionMode_to_string(CameraSelectionMode value) {
    return enum_text(CameraSelectionMode_texts, value);
}
CameraSelectionMode CameraSelectionMode_from_string(const string_t& text) {
    return CameraSelectionMode(enum_value(CameraSelectionMode_texts, text, CAMERASELECTION_Count));
}

const string_t& NodeSelectionMode_to_string(NodeSelectionMode value) {
    return enum_text(NodeSelectionMode_texts, value);
}
NodeSelectionMode NodeSelectionMode_from_string(const string_t& text) {
    return NodeSelectionMode(enum_value(NodeSelectionMode_texts, text, NODESELECTION_Count));
}

const string_t& PhotoSelectionMode_to_string(PhotoSelectionMode value) {
    return enum_text(PhotoSelectionMode_texts, value);
}
PhotoSelectionMode PhotoSelectionMode_from_string(const string_t& text) {
    return PhotoSelectionMode(enum_value(PhotoSelectionMode_texts, text, PHOTOSELECTION_Count));
}

const string_t& DiscoveryMode_to_string(DiscoveryMode value) {
    return enum_text(DiscoveryMode_texts, value);
}
DiscoveryMode DiscoveryMode_from_string(const string_t& text) {
    return DiscoveryMode(enum_value(DiscoveryMode_texts, text, DISCOVERYMODE_Count));
}

const string_t& GridNetworkMode_to_string(GridNetworkMode value) {
    return enum_text(GridNetworkMode_texts, value);
}
GridNetworkMode GridNetworkMode_from_string(const string_t& text) {
    return GridNetworkMode(enum_value(GridNetworkMode_texts, text, GRIDNETWORKMODE_Count));
}
// The parameter is unsigned, so the upper bound alone is a full range check.
bool GridNetworkMode_is_valid(u32 value) {
    return value < GRIDNETWORKMODE_Count;
}

const string_t& GridNodeStatus_to_string(GridNodeStatus value) {
    return enum_text(GridNodeStatus_texts, value);
}
GridNodeStatus GridNodeStatus_from_string(const string_t& text) {
    return GridNodeStatus(enum_value(GridNodeStatus_texts, text, GRIDNODESTATUS_Count));
}

const string_t& BackupMode_to_string(BackupMode value) {
    return enum_text(BackupMode_texts, value);
}
BackupMode BackupMode_from_string(const string_t& text) {
    return BackupMode(enum_value(BackupMode_texts, text, BACKUPMODE_Count));
}

const string_t& LayoutMode_to_string(LayoutMode value) {
    return enum_text(LayoutMode_texts, value);
}
LayoutMode LayoutMode_from_string(const string_t& text) {
    return LayoutMode(enum_value(LayoutMode_texts, text, LAYOUTMODE_Count));
}

const string_t& ImageFormat_to_string(ImageFormat value) {
    return enum_text(ImageFormat_texts, value);
}
ImageFormat ImageFormat_from_string(const string_t& text) {
    // As with PowerSource, text that matches nothing gives Unknown, so the result is always an
    // enumerator that callers can handle like the others, without a separate test for Count.
    return ImageFormat(enum_value(ImageFormat_texts, text, IMAGEFORMAT_Unknown));
}

const string_t& Orientation_to_string(Orientation value) {
    return enum_text(Orientation_texts, value);
}
Orientation Orientation_from_string(const string_t& text) {
    return Orientation(enum_value(Orientation_texts, text, ORIENTATION_Count));
}

const string_t& BackupStatus_to_string(BackupStatus value) {
    return enum_text(BackupStatus_texts, value);
}
BackupStatus BackupStatus_from_string(const string_t& text) {
    return BackupStatus(enum_value(BackupStatus_texts, text, BACKUPSTATUS_Count));
}

const string_t& PhotoLocation_to_string(PhotoLocation value) {
    return enum_text(PhotoLocation_texts, value);
}
PhotoLocation PhotoLocation_from_string(const string_t& text) {
    return PhotoLocation(enum_value(PhotoLocation_texts, text, PHOTOLOCATION_Count));
}

const string_t& PixelFormat_to_string(PixelFormat value) {
    return enum_text(PixelFormat_texts, value);
}

const string_t& SchemaTable_to_string(SchemaTable value) {
    return enum_text(SchemaTable_texts, value);
}

// Compares with the enumerator and not with a text table, so the check follows the enum when
// values are added before Count.
bool MsgDataType_is_valid(u32 value) {
    return value < MSGDATATYPE_Count;
}

const string_t& MsgType_to_string(MsgType value) {
    return enum_text(MsgType_texts, value);
}
MsgType MsgType_from_string(const string_t& text) {
    return MsgType(enum_value(MsgType_texts, text, MSGTYPE_Count));
}
// Accepts 0 up to MSGTYPE_Count - 1. The no-match result of MsgType_from_string is MSGTYPE_Count,
// so one call to this function also tells whether a text was recognised.
bool MsgType_is_valid(u32 value) {
    return value < MSGTYPE_Count;
}

const string_t& MtpPropertyForm_to_string(MtpPropertyForm value) {
    return enum_text(MtpPropertyForm_texts, value);
}

const string_t& MtpVendor_to_string(MtpVendor value) {
    return enum_text(MtpVendor_texts, value);
}
MtpVendor MtpVendor_from_string(const string_t& text) {
    return MtpVendor(enum_value(MtpVendor_texts, text, MTPVENDOR_Count));
}

const string_t& MtpProtocol_to_string(MtpProtocol value) {
    return enum_text(MtpProtocol_texts, value);
}

const string_t& TransportType_to_string(TransportType value) {
    return enum_text(TransportType_texts, value);
}

const string_t& LogCategory_to_string(LogCategory value) {
    return enum_text(LogCategory_texts, value);
}

// Levels are single bits, and the table is indexed by the bit's position: 4 (binary 100) has its
// bit at position 2 and gets the text at index 2.
const string_t& LogLevel_to_string(LogLevel value) {
    const u32 bits = value;
    // A mask of several levels has no single text: for 6, 6 & 5 leaves 4, so the result is empty.
    // Zero must be turned away as well, because __builtin_ctz is undefined for it.
    if (bits == 0 || (bits & (bits - 1)) != 0) return empty_enum_text;
    return enum_text(LogLevel_bit_texts, u32(__builtin_ctz(bits)));
}

// Splits an MTP type code into a table and an index. Bit 0x4000 marks an array and the remaining
// bits number the element type, so 0x0006 reads index 6 of the scalar texts and 0x4006 reads index
// 6 of the array texts.
const string_t& MtpDataType_to_string(u16 code) {
    constexpr u16 array_bit = 0x4000;
    constexpr u16 astr_code = 0x4FFF;
    constexpr u16 str_code = 0xFFFF;
    // Both special codes also have the array bit set, so they must be compared before the bit is
    // tested. Otherwise 0x4FFF would be looked up as array index 0x0FFF and 0xFFFF as 0xBFFF.
    if (code == str_code) return MtpDataType_str_text;
    if (code == astr_code) return MtpDataType_astr_text;
    // The exclusive or clears just the array bit, which is known to be set here. Other high bits
    // stay in the index: 0xC002 becomes 0x8002 and is not mistaken for element type 2.
    if (code & array_bit) return enum_text(MtpDataType_array_texts, code ^ array_bit);
    return enum_text(MtpDataType_scalar_texts, code);
}

} // namespace qm
