// The text forms of the shared enums, one table per enum, in value order. The texts are stored in
// files, database columns and messages exchanged with other nodes: never change a text.

#include "core/enums_tables.h"

namespace qm {

// Builds one constant table of texts for each enum, where the position of a text is the number it
// stands for: the enum value, the bit number for LogLevel, or an offset derived from the type code
// for the MTP data types. Each use of QM_ENUM_TEXTS defines a file-local array and an exported
// enumtexts_t that holds the array's address and length. Since position is the only link between a
// value and its text, an entry put in, taken out or moved shifts the meaning of what follows it.
// New entries therefore belong at the end, in step with the enum.
#define QM_T(literal) QM_STATIC_STRING(literal)
// The count is computed from the array itself, so it cannot drift from the list:
// ShutterButton_texts has three entries, which gives ShutterButton_texts_array and a count of 3.
// The array has static storage, so the pointer in the exported struct stays valid for the whole
// run. Being constexpr, it accepts only texts that are constant expressions. The name passed in
// must match the extern declaration in the header, or users of that declaration fail to link.
#define QM_ENUM_TEXTS(name, ...)                                                                             \
    namespace {                                                                                              \
    constexpr string_t name##_array[] = {__VA_ARGS__};                                                       \
    }                                                                                                        \
    extern const enumtexts_t name = {name##_array, u32(sizeof(name##_array) / sizeof(name##_array[0]))};

// Reading works the same way for all the tables: here 0 is Camera, 1 is App and 2 is Both, and
// with a count of 3 an index of 3 is already past the end. A value without a text still needs its
// empty slot. In TransportType_texts the empty entry at 2 keeps Test at 3; without it Test would
// answer for 2.
QM_ENUM_TEXTS(ControlMode_texts, QM_T("Camera"), QM_T("App"), QM_T("Both"))

QM_ENUM_TEXTS(FocusStep_texts, QM_T("Near1"), QM_T("Near2"), QM_T("Near3"), QM_T("Far1"), QM_T("Far2"),
              QM_T("Far3"))

QM_ENUM_TEXTS(PowerSource_texts, QM_T("AC"), QM_T("Battery"), QM_T("Unknown"))

QM_ENUM_TEXTS(ZoomStep_texts, QM_T("Tele1"), QM_T("Tele2"), QM_T("Tele3"), QM_T("Wide1"), QM_T("Wide2"),
              QM_T("Wide3"))

QM_ENUM_TEXTS(CameraPropertyType_texts, QM_T("Aperture"), QM_T("ShutterSpeed"), QM_T("ISO"), QM_T("Exposure"),
              QM_T("Quality"), QM_T("ProgramMode"), QM_T("MeteringMode"), QM_T("FocusMode"),
              QM_T("DriveMode"), QM_T("WhiteBalance"), QM_T("ColourTemperature"), QM_T("Storage"),
              QM_T("MirrorLockup"), QM_T("PixelShiftMode"), QM_T("ControlMode"))

QM_ENUM_TEXTS(CameraSelectionMode_texts, QM_T("None"), QM_T("Single"), QM_T("Group"), QM_T("Multiple"),
              QM_T("All"))

QM_ENUM_TEXTS(ShutterButton_texts, QM_T("Off"), QM_T("Half"), QM_T("Full"))

QM_ENUM_TEXTS(CameraStatus_texts, QM_T("Absent"), QM_T("Lost"), QM_T("Disconnected"), QM_T("Ready"),
              QM_T("Busy"), QM_T("Error"))

QM_ENUM_TEXTS(StorageMode_texts, QM_T("Card"), QM_T("Disk"), QM_T("Both"), QM_T("JPEG"))

QM_ENUM_TEXTS(DiscoveryMode_texts, QM_T("Manual"), QM_T("Broadcast"), QM_T("Multicast"))

QM_ENUM_TEXTS(LayoutMode_texts, QM_T("Automatic"), QM_T("Horizontal"), QM_T("Vertical"), QM_T("Grid"))

QM_ENUM_TEXTS(GridNetworkMode_texts, QM_T("P2P"), QM_T("Master"), QM_T("Slave"))

QM_ENUM_TEXTS(NodeSelectionMode_texts, QM_T("None"), QM_T("Single"), QM_T("Multiple"), QM_T("All"))

QM_ENUM_TEXTS(GridNodeStatus_texts, QM_T("Disconnected"), QM_T("Pending"), QM_T("Ready"), QM_T("Busy"),
              QM_T("Error"))

QM_ENUM_TEXTS(BackupMode_texts, QM_T("None"), QM_T("All"), QM_T("JPEG"))

// Value 5 has no text.
QM_ENUM_TEXTS(ImageFormat_texts, QM_T("JPEG"), QM_T("PNG"), QM_T("Raw"), QM_T("TGA"), QM_T("TIFF"), QM_T(""),
              QM_T("Unknown"))

QM_ENUM_TEXTS(MsgType_texts, QM_T("Request"), QM_T("Reply"), QM_T("Event"))

QM_ENUM_TEXTS(MtpPropertyForm_texts, QM_T("None"), QM_T("Range"), QM_T("Enumeration"), QM_T("DateTime"),
              QM_T("FixedLengthArray"), QM_T("RegularExpression"), QM_T("ByteArray"), QM_T("LongString"))

QM_ENUM_TEXTS(MtpVendor_texts, QM_T("Canon"), QM_T("Fujifilm"), QM_T("Nikon"), QM_T("Ricoh"), QM_T("Sony"),
              QM_T("Sigma"))

QM_ENUM_TEXTS(MtpProtocol_texts, QM_T("Standard"), QM_T("Canon"), QM_T("Fujifilm"), QM_T("Nikon"),
              QM_T("SonyAlpha"), QM_T("SonyUMC"), QM_T("SigmaFP"))

QM_ENUM_TEXTS(Orientation_texts, QM_T("None"), QM_T("Rotate270"), QM_T("Rotate180"), QM_T("Rotate90"),
              QM_T("FlipY"), QM_T("InverseTranspose"), QM_T("FlipX"), QM_T("Transpose"))

QM_ENUM_TEXTS(BackupStatus_texts, QM_T("None"), QM_T("Pending"), QM_T("In Progress"), QM_T("Complete"),
              QM_T("Failed"))

QM_ENUM_TEXTS(PhotoLocation_texts, QM_T("Orphaned"), QM_T("Deleted"), QM_T("Camera"), QM_T("Local Disk"))

QM_ENUM_TEXTS(PhotoSelectionMode_texts, QM_T("None"), QM_T("Single"), QM_T("Multiple"), QM_T("All"))

QM_ENUM_TEXTS(PixelFormat_texts, QM_T("RGB_888"), QM_T("RGBA_8888"), QM_T("ABGR_8888"), QM_T("L_8"))

QM_ENUM_TEXTS(SchemaTable_texts, QM_T("barcodes"), QM_T("camera_group_memberships"), QM_T("camera_groups"),
              QM_T("camera_metadata"), QM_T("camera_models"), QM_T("camera_preset_settings"),
              QM_T("camera_presets"), QM_T("camera_properties"), QM_T("cameras"), QM_T("nodes"),
              QM_T("photos"))

// Value 2 (ICC) has no text.
QM_ENUM_TEXTS(TransportType_texts, QM_T("USB"), QM_T("WPD"), QM_T(""), QM_T("Test"))

QM_ENUM_TEXTS(LogCategory_texts, QM_T("App"), QM_T("Camera"), QM_T("Database"), QM_T("Example"), QM_T("Font"),
              QM_T("General"), QM_T("Graphics"), QM_T("Image"), QM_T("Message"), QM_T("Network"),
              QM_T("Script"), QM_T("Test"), QM_T("DB"), QM_T("File"))

QM_ENUM_TEXTS(LogLevel_bit_texts, QM_T("Info"), QM_T("Perf"), QM_T("Debug"), QM_T("Error"), QM_T("Trace"),
              QM_T("Warning"), QM_T("Verbose"))

QM_ENUM_TEXTS(MtpDataType_scalar_texts, QM_T(""), QM_T("INT8"), QM_T("UINT8"), QM_T("INT16"), QM_T("UINT16"),
              QM_T("INT32"), QM_T("UINT32"), QM_T("INT64"), QM_T("UINT64"), QM_T("INT128"), QM_T("UINT128"))

QM_ENUM_TEXTS(MtpDataType_array_texts, QM_T(""), QM_T("AINT8"), QM_T("AUINT8"), QM_T("AINT16"),
              QM_T("AUINT16"), QM_T("AINT32"), QM_T("AUINT32"), QM_T("AINT64"), QM_T("AUINT64"),
              QM_T("AINT128"), QM_T("AUINT128"))

extern const string_t MtpDataType_astr_text = QM_T("ASTR");
// The string types are single texts because they have no slot in the two tables above, which end
// at index 10. For comparison, the array code 0x4004 becomes index 4 there and reads AUINT16,
// while the scalar code 4 reads UINT16.
extern const string_t MtpDataType_str_text = QM_T("STR");

#undef QM_ENUM_TEXTS
#undef QM_T

} // namespace qm
