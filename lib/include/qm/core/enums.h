#pragma once
// The program's shared enums and their fixed text forms, used by the options file, the database's
// text columns, the user interface and the logs. The texts live in constant tables: every function
// here is safe from any thread, needs no lock and works without a running core context.
//
// Conventions for every enum:
// - Enumerators carry the enum's name in upper case as a prefix (CAMERASTATUS_Ready); the three
//   selection modes use CAMERASELECTION_, NODESELECTION_ and PHOTOSELECTION_.
// - `<Enum>_Count` is the number of named values; it is also the "none" value that a from-text
//   function gives for a text that names no value.
// - `<Enum>_to_string` returns a static string (valid for the life of the process); a value outside
//   the table, or a value without a text, gives the empty string.
// - `<Enum>_from_string` compares the text with each value's text in value order, ignoring ASCII
//   letter case, and returns the first match; an empty or unknown text gives the fallback noted at
//   the enum. It never matches a value that has no text.

#include "qm/core/base.h"
#include "qm/core/log.h"

namespace qm {

// ---- camera control ----------------------------------------------------------------------------

// Who may change a camera's settings.
enum ControlMode : u8 { CONTROLMODE_Camera, CONTROLMODE_App, CONTROLMODE_Both, CONTROLMODE_Count };
const string_t& ControlMode_to_string(ControlMode value);
// Fallback CONTROLMODE_Count.
ControlMode ControlMode_from_string(const string_t& text);

// One step of the live-view focus drive, near or far, in three sizes.
enum FocusStep : u8 {
    FOCUSSTEP_Near1,
    FOCUSSTEP_Near2,
    FOCUSSTEP_Near3,
    FOCUSSTEP_Far1,
    FOCUSSTEP_Far2,
    FOCUSSTEP_Far3,
    FOCUSSTEP_Count
};
const string_t& FocusStep_to_string(FocusStep value);
// Fallback FOCUSSTEP_Count.
FocusStep FocusStep_from_string(const string_t& text);

enum PowerSource : u8 { POWERSOURCE_AC, POWERSOURCE_Battery, POWERSOURCE_Unknown, POWERSOURCE_Count };
const string_t& PowerSource_to_string(PowerSource value);
// Fallback POWERSOURCE_Unknown.
PowerSource PowerSource_from_string(const string_t& text);

// One step of a power zoom, tele or wide, in three sizes; ZOOMSTEP_Count means "no step".
enum ZoomStep : u8 {
    ZOOMSTEP_Tele1,
    ZOOMSTEP_Tele2,
    ZOOMSTEP_Tele3,
    ZOOMSTEP_Wide1,
    ZOOMSTEP_Wide2,
    ZOOMSTEP_Wide3,
    ZOOMSTEP_Count
};
const string_t& ZoomStep_to_string(ZoomStep value);
// Fallback ZOOMSTEP_Count.
ZoomStep ZoomStep_from_string(const string_t& text);

// The fifteen camera settings, by index.
enum CameraPropertyType : u8 {
    CAMERAPROPERTYTYPE_Aperture,
    CAMERAPROPERTYTYPE_ShutterSpeed,
    CAMERAPROPERTYTYPE_ISO,
    CAMERAPROPERTYTYPE_Exposure,
    CAMERAPROPERTYTYPE_Quality,
    CAMERAPROPERTYTYPE_ProgramMode,
    CAMERAPROPERTYTYPE_MeteringMode,
    CAMERAPROPERTYTYPE_FocusMode,
    CAMERAPROPERTYTYPE_DriveMode,
    CAMERAPROPERTYTYPE_WhiteBalance,
    CAMERAPROPERTYTYPE_ColourTemperature,
    CAMERAPROPERTYTYPE_Storage,
    CAMERAPROPERTYTYPE_MirrorLockup,
    CAMERAPROPERTYTYPE_PixelShiftMode,
    CAMERAPROPERTYTYPE_ControlMode,
    CAMERAPROPERTYTYPE_Count
};
const string_t& CameraPropertyType_to_string(CameraPropertyType value);
// Fallback CAMERAPROPERTYTYPE_Count.
CameraPropertyType CameraPropertyType_from_string(const string_t& text);
// True for 0 to 14.
bool CameraPropertyType_is_valid(u32 value);

// The state of a camera's shutter button.
enum ShutterButton : u8 { SHUTTERBUTTON_Off, SHUTTERBUTTON_Half, SHUTTERBUTTON_Full, SHUTTERBUTTON_Count };
const string_t& ShutterButton_to_string(ShutterButton value);
// Fallback SHUTTERBUTTON_Count.
ShutterButton ShutterButton_from_string(const string_t& text);
// True for 0 to 2.
bool ShutterButton_is_valid(u32 value);

enum CameraStatus : u8 {
    CAMERASTATUS_Absent,
    CAMERASTATUS_Lost,
    CAMERASTATUS_Disconnected,
    CAMERASTATUS_Ready,
    CAMERASTATUS_Busy,
    CAMERASTATUS_Error,
    CAMERASTATUS_Count
};
const string_t& CameraStatus_to_string(CameraStatus value);
// Fallback CAMERASTATUS_Count.
CameraStatus CameraStatus_from_string(const string_t& text);

// Where a camera keeps the photos it takes.
enum StorageMode : u8 {
    STORAGEMODE_Card,
    STORAGEMODE_Disk,
    STORAGEMODE_Both,
    STORAGEMODE_JPEG,
    STORAGEMODE_Count
};
const string_t& StorageMode_to_string(StorageMode value);
// Fallback STORAGEMODE_Count.
StorageMode StorageMode_from_string(const string_t& text);

// ---- selections -------------------------------------------------------------------------------

enum CameraSelectionMode : u8 {
    CAMERASELECTION_None,
    CAMERASELECTION_Single,
    CAMERASELECTION_Group,
    CAMERASELECTION_Multiple,
    CAMERASELECTION_All,
    CAMERASELECTION_Count
};
const string_t& CameraSelectionMode_to_string(CameraSelectionMode value);
// Fallback CAMERASELECTION_Count.
CameraSelectionMode CameraSelectionMode_from_string(const string_t& text);

enum NodeSelectionMode : u8 {
    NODESELECTION_None,
    NODESELECTION_Single,
    NODESELECTION_Multiple,
    NODESELECTION_All,
    NODESELECTION_Count
};
const string_t& NodeSelectionMode_to_string(NodeSelectionMode value);
// Fallback NODESELECTION_Count.
NodeSelectionMode NodeSelectionMode_from_string(const string_t& text);

enum PhotoSelectionMode : u8 {
    PHOTOSELECTION_None,
    PHOTOSELECTION_Single,
    PHOTOSELECTION_Multiple,
    PHOTOSELECTION_All,
    PHOTOSELECTION_Count
};
const string_t& PhotoSelectionMode_to_string(PhotoSelectionMode value);
// Fallback PHOTOSELECTION_Count.
PhotoSelectionMode PhotoSelectionMode_from_string(const string_t& text);

// ---- grid network ------------------------------------------------------------------------------

// How capture nodes find each other.
enum DiscoveryMode : u8 {
    DISCOVERYMODE_Manual,
    DISCOVERYMODE_Broadcast,
    DISCOVERYMODE_Multicast,
    DISCOVERYMODE_Count
};
const string_t& DiscoveryMode_to_string(DiscoveryMode value);
// Fallback DISCOVERYMODE_Count.
DiscoveryMode DiscoveryMode_from_string(const string_t& text);

enum GridNetworkMode : u8 {
    GRIDNETWORKMODE_P2P,
    GRIDNETWORKMODE_Master,
    GRIDNETWORKMODE_Slave,
    GRIDNETWORKMODE_Count
};
const string_t& GridNetworkMode_to_string(GridNetworkMode value);
// Fallback GRIDNETWORKMODE_Count.
GridNetworkMode GridNetworkMode_from_string(const string_t& text);
// True for 0 to 2.
bool GridNetworkMode_is_valid(u32 value);

enum GridNodeStatus : u8 {
    GRIDNODESTATUS_Disconnected,
    GRIDNODESTATUS_Pending,
    GRIDNODESTATUS_Ready,
    GRIDNODESTATUS_Busy,
    GRIDNODESTATUS_Error,
    GRIDNODESTATUS_Count
};
const string_t& GridNodeStatus_to_string(GridNodeStatus value);
// Fallback GRIDNODESTATUS_Count.
GridNodeStatus GridNodeStatus_from_string(const string_t& text);

// Which photos are copied: by the backup, and by the grid's automatic transfer of remote photos.
enum BackupMode : u8 { BACKUPMODE_None, BACKUPMODE_All, BACKUPMODE_JPEG, BACKUPMODE_Count };
const string_t& BackupMode_to_string(BackupMode value);
// Fallback BACKUPMODE_Count.
BackupMode BackupMode_from_string(const string_t& text);

// ---- interface ---------------------------------------------------------------------------------

// How the filmstrip lays out its photos.
enum LayoutMode : u8 {
    LAYOUTMODE_Automatic,
    LAYOUTMODE_Horizontal,
    LAYOUTMODE_Vertical,
    LAYOUTMODE_Grid,
    LAYOUTMODE_Count
};
const string_t& LayoutMode_to_string(LayoutMode value);
// Fallback LAYOUTMODE_Count.
LayoutMode LayoutMode_from_string(const string_t& text);

// ---- photos and images -------------------------------------------------------------------------

// Value 5 has no name and no text.
enum ImageFormat : u8 {
    IMAGEFORMAT_JPEG = 0,
    IMAGEFORMAT_PNG = 1,
    IMAGEFORMAT_Raw = 2,
    IMAGEFORMAT_TGA = 3,
    IMAGEFORMAT_TIFF = 4,
    IMAGEFORMAT_Unknown = 6,
};
const string_t& ImageFormat_to_string(ImageFormat value);
// Fallback IMAGEFORMAT_Unknown.
ImageFormat ImageFormat_from_string(const string_t& text);

// How the stored pixels are turned to show the picture upright (ORIENTATION_Count: not known).
enum Orientation : u8 {
    ORIENTATION_None,
    ORIENTATION_Rotate270,
    ORIENTATION_Rotate180,
    ORIENTATION_Rotate90,
    ORIENTATION_FlipY,
    ORIENTATION_InverseTranspose,
    ORIENTATION_FlipX,
    ORIENTATION_Transpose,
    ORIENTATION_Count
};
const string_t& Orientation_to_string(Orientation value);
// Fallback ORIENTATION_Count.
Orientation Orientation_from_string(const string_t& text);

// The backup state of one photo ("In Progress" is written with a blank).
enum BackupStatus : u8 {
    BACKUPSTATUS_None,
    BACKUPSTATUS_Pending,
    BACKUPSTATUS_InProgress,
    BACKUPSTATUS_Complete,
    BACKUPSTATUS_Failed,
    BACKUPSTATUS_Count
};
const string_t& BackupStatus_to_string(BackupStatus value);
// Fallback BACKUPSTATUS_Count.
BackupStatus BackupStatus_from_string(const string_t& text);

// Where a photo's file is ("Local Disk" is written with a blank).
enum PhotoLocation : u8 {
    PHOTOLOCATION_Orphaned,
    PHOTOLOCATION_Deleted,
    PHOTOLOCATION_Camera,
    PHOTOLOCATION_LocalDisk,
    PHOTOLOCATION_Count
};
const string_t& PhotoLocation_to_string(PhotoLocation value);
// Fallback PHOTOLOCATION_Count.
PhotoLocation PhotoLocation_from_string(const string_t& text);

// The byte layout of one pixel (texts "RGB_888", "RGBA_8888", "ABGR_8888", "L_8").
enum PixelFormat : u8 {
    PIXELFORMAT_RGB_888,
    PIXELFORMAT_RGBA_8888,
    PIXELFORMAT_ABGR_8888,
    PIXELFORMAT_L_8,
    PIXELFORMAT_Count
};
const string_t& PixelFormat_to_string(PixelFormat value);

// ---- database ----------------------------------------------------------------------------------

// The catalogue's tables in alphabetical order; each text is the table's name.
enum SchemaTable : u8 {
    SCHEMATABLE_barcodes,
    SCHEMATABLE_camera_group_memberships,
    SCHEMATABLE_camera_groups,
    SCHEMATABLE_camera_metadata,
    SCHEMATABLE_camera_models,
    SCHEMATABLE_camera_preset_settings,
    SCHEMATABLE_camera_presets,
    SCHEMATABLE_camera_properties,
    SCHEMATABLE_cameras,
    SCHEMATABLE_nodes,
    SCHEMATABLE_photos,
    SCHEMATABLE_Count
};
const string_t& SchemaTable_to_string(SchemaTable value);

// ---- messages ----------------------------------------------------------------------------------

// The data type of a message field node; no texts.
enum MsgDataType : u8 {
    MSGDATATYPE_Bool,
    MSGDATATYPE_S32,
    MSGDATATYPE_U32,
    MSGDATATYPE_S64,
    MSGDATATYPE_U64,
    MSGDATATYPE_F32,
    MSGDATATYPE_Str,
    MSGDATATYPE_AStr,
    MSGDATATYPE_Raw,
    MSGDATATYPE_Object,
    MSGDATATYPE_Array,
    MSGDATATYPE_Count
};
// True for 0 to 10.
bool MsgDataType_is_valid(u32 value);

enum MsgType : u8 { MSGTYPE_Request, MSGTYPE_Reply, MSGTYPE_Event, MSGTYPE_Count };
const string_t& MsgType_to_string(MsgType value);
// Fallback MSGTYPE_Count.
MsgType MsgType_from_string(const string_t& text);
// True for 0 to 2.
bool MsgType_is_valid(u32 value);

// ---- camera protocol ---------------------------------------------------------------------------

// The form of a PTP property description.
enum MtpPropertyForm : u8 {
    MTPPROPERTYFORM_None,
    MTPPROPERTYFORM_Range,
    MTPPROPERTYFORM_Enumeration,
    MTPPROPERTYFORM_DateTime,
    MTPPROPERTYFORM_FixedLengthArray,
    MTPPROPERTYFORM_RegularExpression,
    MTPPROPERTYFORM_ByteArray,
    MTPPROPERTYFORM_LongString,
    MTPPROPERTYFORM_Count
};
const string_t& MtpPropertyForm_to_string(MtpPropertyForm value);

enum MtpVendor : u8 {
    MTPVENDOR_Canon,
    MTPVENDOR_Fujifilm,
    MTPVENDOR_Nikon,
    MTPVENDOR_Ricoh,
    MTPVENDOR_Sony,
    MTPVENDOR_Sigma,
    MTPVENDOR_Count
};
const string_t& MtpVendor_to_string(MtpVendor value);
// Fallback MTPVENDOR_Count.
MtpVendor MtpVendor_from_string(const string_t& text);

// The code space and driver family a camera speaks.
enum MtpProtocol : u8 {
    MTPPROTOCOL_Standard,
    MTPPROTOCOL_Canon,
    MTPPROTOCOL_Fujifilm,
    MTPPROTOCOL_Nikon,
    MTPPROTOCOL_SonyAlpha,
    MTPPROTOCOL_SonyUMC,
    MTPPROTOCOL_SigmaFP,
    MTPPROTOCOL_Count
};
const string_t& MtpProtocol_to_string(MtpProtocol value);

// The back end that found a camera. ICC has no text; TRANSPORTTYPE_Count marks an empty identity.
enum TransportType : u8 {
    TRANSPORTTYPE_USB,
    TRANSPORTTYPE_WPD,
    TRANSPORTTYPE_ICC,
    TRANSPORTTYPE_Test,
    TRANSPORTTYPE_Count
};
const string_t& TransportType_to_string(TransportType value);

// The standard name of a PTP data type code: "INT8" .. "UINT128" for 1 to 10, "AINT8" ..
// "AUINT128" for 0x4001 to 0x400A, "ASTR" for 0x4FFF, "STR" for 0xFFFF; the empty string for 0
// and every other code.
const string_t& MtpDataType_to_string(u16 code);

// ---- logging (the enums are defined in log.h) --------------------------------------------------

// The name of one level bit ("Info", "Perf", "Debug", "Error", "Trace", "Warning", "Verbose"); the
// empty string for 0, for a value with more than one bit and for bits above Verbose.
const string_t& LogLevel_to_string(LogLevel value);
// The name of a category ("App" .. "File").
const string_t& LogCategory_to_string(LogCategory value);

} // namespace qm
