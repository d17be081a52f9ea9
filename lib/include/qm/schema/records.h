#pragma once
// The record types: one class per catalogue table that the program reads row by row, each field
// named after its column. Records are plain values: the queries fill them from a row and bind them
// into statements, the schema context returns them by value, and any thread may copy them (texts
// are shared copy-on-write). A default-constructed record is the "not found" record: every id -1,
// every text empty, numbers 0 and flags false unless a field says otherwise.
//
// The camera key held in CameraRecord::uuid and PhotoRecord::owner is "<make>|<model>|<serial>".

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/image/geometry.h"
#include "qm/schema/recordid.h"

namespace qm {

// A row of barcodes.
class BarcodeRecord {
public:
    BarcodeRecord() = default;
    BarcodeRecord(const BarcodeRecord&) = default;
    BarcodeRecord(BarcodeRecord&&) = default;
    BarcodeRecord& operator=(const BarcodeRecord&) = default;
    BarcodeRecord& operator=(BarcodeRecord&&) = default;
    virtual ~BarcodeRecord();

    BarcodeId id;
    String uuid;
    bool is_hidden = false;
    String info;
    String format;
    String display_text;
    String date_added;
    String origin;  // "PHOTO", "APP" or "LIVEVIEW"
    Rect2 location; // columns location_left, _top, _right, _bottom: fractions of the image
    PhotoId photo_id;
    CameraId camera_id;
};

// A row of cameras, the columns from id to node_id (date_added is not read).
class CameraRecord {
public:
    CameraRecord() = default;
    CameraRecord(const CameraRecord&) = default;
    CameraRecord(CameraRecord&&) = default;
    CameraRecord& operator=(const CameraRecord&) = default;
    CameraRecord& operator=(CameraRecord&&) = default;
    virtual ~CameraRecord();

    CameraId id;
    CameraModelId camera_model_id;
    String uuid; // the camera key
    String serial_number;
    CameraStatus status = CAMERASTATUS_Absent;
    u32 batch_num = 0;
    s64 offset_from_localtime_ms = 0;
    float download_rate = 0.0f; // bytes per second
    u32 num_photos_taken = 0;
    u32 num_photos_failed = 0;
    u32 num_downloads_complete = 0;
    u32 num_downloads_failed = 0;
    u32 num_autofocus = 0;
    u32 photos_per_capture = 1;
    u32 num_cards = 0;
    bool capture_is_supported = false;
    bool capture_is_enabled = false;
    bool capture_is_pending = false;
    bool autofocus_is_supported = false;
    bool autofocus_is_pending = false;
    bool autofocus_is_focused = false;
    // Unknown in memory although the column defaults to 'AC': a record is always written with its
    // own value.
    PowerSource powersource = POWERSOURCE_Unknown;
    s32 battery_level = 0; // percent
    bool video_is_supported = false;
    bool video_is_enabled = false;
    bool video_is_pending = false;
    s64 video_elapsed_ms = 0;
    bool bulb_is_supported = false;
    bool bulb_is_enabled = false;
    bool bulb_is_pending = false;
    bool mirrorlockup_is_supported = false;
    bool mirrorlockup_is_enabled = false;
    bool mirrorlockup_is_up = false;
    bool shutterbutton_is_supported = false;
    ShutterButton shutterbutton_state = SHUTTERBUTTON_Off;
    bool powerzoom_is_supported = false;
    bool powerzoom_is_pending = false;
    s32 powerzoom_position = 0;
    s32 powerzoom_target = -1;
    bool liveview_is_supported = false;
    bool liveview_is_zoom_supported = false;
    bool liveview_is_dof_supported = false;
    bool liveview_is_focus_supported = false;
    bool liveview_is_enabled = false;
    bool liveview_is_zoom_enabled = false;
    bool liveview_is_dof_enabled = false;
    u32 liveview_num_frames = 0;
    u32 liveview_fps = 0;
    u32 liveview_videofps = 0;
    u32 liveview_sensor_width = 0;
    u32 liveview_sensor_height = 0;
    Rect2 liveview_sensor_region; // the four liveview_sensor_region_* columns
    Rect2 liveview_af_region;     // the four liveview_af_region_* columns
    NodeId node_id;
};

// A row of camera_metadata: what the user sets for one camera.
class CameraMetadataRecord {
public:
    CameraMetadataRecord() = default;
    CameraMetadataRecord(const CameraMetadataRecord&) = default;
    CameraMetadataRecord(CameraMetadataRecord&&) = default;
    CameraMetadataRecord& operator=(const CameraMetadataRecord&) = default;
    CameraMetadataRecord& operator=(CameraMetadataRecord&&) = default;
    virtual ~CameraMetadataRecord();

    CameraMetadataId id;
    CameraId camera_id;
    String name;
    String group_name;
    Orientation orientation = ORIENTATION_None;
    s32 trigger_index = -1;
    String notes;
    String last_modified;
};

// A row of camera_models.
class CameraModelRecord {
public:
    CameraModelRecord() = default;
    CameraModelRecord(const CameraModelRecord&) = default;
    CameraModelRecord(CameraModelRecord&&) = default;
    CameraModelRecord& operator=(const CameraModelRecord&) = default;
    CameraModelRecord& operator=(CameraModelRecord&&) = default;
    virtual ~CameraModelRecord();

    CameraModelId id;
    String make;
    String model;
    s32 sensor_width = 0;  // pixels
    s32 sensor_height = 0; // pixels
    s32 release_year = 0;
    String supported = String("UNKNOWN"); // "YES", "NO" or "UNKNOWN"
};

// A row of camera_properties: the last known value of one camera setting and the values the camera
// offers for it. A record whose value is not empty holds a value contained in range.
class CameraPropertyRecord {
public:
    CameraPropertyRecord() = default;
    CameraPropertyRecord(const CameraPropertyRecord&) = default;
    CameraPropertyRecord(CameraPropertyRecord&&) = default;
    CameraPropertyRecord& operator=(const CameraPropertyRecord&) = default;
    CameraPropertyRecord& operator=(CameraPropertyRecord&&) = default;
    virtual ~CameraPropertyRecord();

    CameraPropertyId id;
    CameraId camera_id;
    CameraPropertyType property_type = CAMERAPROPERTYTYPE_Count; // Count: no setting
    bool is_writeable = false;
    String value;
    Stringarray range; // from the column range_json
    String last_modified;
};

// A row of nodes: one capture node of the grid.
class NodeRecord {
public:
    NodeRecord() = default;
    NodeRecord(const NodeRecord&) = default;
    NodeRecord(NodeRecord&&) = default;
    NodeRecord& operator=(const NodeRecord&) = default;
    NodeRecord& operator=(NodeRecord&&) = default;
    virtual ~NodeRecord();

    NodeId id;
    String address; // the node's network address, its key
    String endpoint;
    String name;
    GridNodeStatus status = GRIDNODESTATUS_Disconnected;
    GridNetworkMode network_mode = GRIDNETWORKMODE_P2P;
    bool is_manual = false;
    bool is_network = false;
    bool is_liveview_consumer = false;
    float transfer_rate = 0.0f; // bytes per second
    float mps_in = 0.0f;        // megabytes per second
    float mps_out = 0.0f;
    s32 ping = 0; // milliseconds
    u64 disk_space = 0;
    u64 mem_usage = 0;
    String version;
    String platform;
    s64 offset_from_localtime_ms = 0;
    s64 init_ms = 0;
    String created_at;
};

// A row of photos, every column except date_added.
class PhotoRecord {
public:
    PhotoRecord() = default;
    PhotoRecord(const PhotoRecord&) = default;
    PhotoRecord(PhotoRecord&&) = default;
    PhotoRecord& operator=(const PhotoRecord&) = default;
    PhotoRecord& operator=(PhotoRecord&&) = default;
    virtual ~PhotoRecord();

    bool isValid() const { return id.isValid(); }

    PhotoId id;
    String uuid;
    String owner; // the key of the camera that took it
    CameraId camera_id;
    NodeId node_id;
    PhotoLocation location = PHOTOLOCATION_Count; // Count: no location
    String name;
    String original_name;
    String original_path;
    String computed_name;
    String session_name;
    String date_captured;
    String origin;
    String hash;
    String barcode_info;
    String barcode_format;
    String extension;
    String aperture;
    String shutter_speed;
    String iso;
    String focal_length;
    String persistent_id;
    String filename;
    Rect2 barcode_location; // the four barcode_location_* columns
    ImageFormat format = IMAGEFORMAT_Unknown;
    Orientation orientation = ORIENTATION_None;
    BackupStatus backup_status = BACKUPSTATUS_None;
    u32 storage_id = 0;
    u32 width = 0;
    u32 height = 0;
    u64 num_bytes = 0;
    bool is_image = true;
    bool is_hidden = false;
    bool is_scanned = false;
    bool is_saved = false;
    u32 batch_num = 0;
    u32 sequence_num = 0;
    u32 session_num = 0;
    s32 rating = 0; // stars 0 to 5
};

} // namespace qm
