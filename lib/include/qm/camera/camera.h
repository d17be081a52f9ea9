#pragma once
// The camera record (one per connected camera) and the photo record (one per photo object on a
// camera), and their message form: the fields of the objects CameraInfo and PhotoInfo.
// - The device core owns both records and changes them on the camera thread (photos also on the
//   download threads while a device is handed to one); the records take no lock of their own.
// - A record is usable only between its _init and its _free; every string, list and buffer in it
//   owns its memory. A zero-initialised record is not an initialised one: call _init.
// - The update mask CAMERAUPDATEFLAG_* (kept beside the record by the device core) says which groups
//   of camera fields changed; camera_write sends exactly those groups.

#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/enums.h"
#include "qm/core/path.h"
#include "qm/core/stringarray.h"
#include "qm/image/geometry.h"

namespace qm {

struct msgbuilder_t;

// The number of camera settings: one property entry per CameraPropertyType.
constexpr u32 CAMERA_NUM_PROPERTIES = 15;

// Groups of camera fields that changed (the camera update mask).
enum : u32 {
    CAMERAUPDATEFLAG_Status = 0x8,
    CAMERAUPDATEFLAG_Metadata =
        0x10, // never written: name, group, orientation and trigger index live in the catalogue
    CAMERAUPDATEFLAG_Identity = 0x20,
    CAMERAUPDATEFLAG_PropertyValue = 0x40,
    CAMERAUPDATEFLAG_PropertyRange = 0x80,
    CAMERAUPDATEFLAG_Battery = 0x100,
    CAMERAUPDATEFLAG_Clock = 0x200,
    CAMERAUPDATEFLAG_Autofocus = 0x800,
    CAMERAUPDATEFLAG_LiveviewImage = 0x1000, // a new frame, sent as its own event
    CAMERAUPDATEFLAG_Liveview = 0x2000,
    CAMERAUPDATEFLAG_Video = 0x4000,
    CAMERAUPDATEFLAG_Bulb = 0x8000,
    CAMERAUPDATEFLAG_MirrorLockup = 0x10000,
    CAMERAUPDATEFLAG_Cards = 0x20000,
    CAMERAUPDATEFLAG_Photos = 0x100000, // photo records changed, sent as photo events
    CAMERAUPDATEFLAG_Tasks = 0x200000,  // device tasks finished, answered by the camera server
    CAMERAUPDATEFLAG_ShutterButton = 0x400000,
    CAMERAUPDATEFLAG_PowerZoom = 0x800000,
};

// The bits that stand for groups of record fields: a camera update event is sent when one is set.
constexpr u32 CAMERAUPDATEFLAG_RecordGroups =
    CAMERAUPDATEFLAG_Status | CAMERAUPDATEFLAG_Identity | CAMERAUPDATEFLAG_PropertyValue |
    CAMERAUPDATEFLAG_PropertyRange | CAMERAUPDATEFLAG_Battery | CAMERAUPDATEFLAG_Clock |
    CAMERAUPDATEFLAG_Autofocus | CAMERAUPDATEFLAG_Liveview | CAMERAUPDATEFLAG_Video | CAMERAUPDATEFLAG_Bulb |
    CAMERAUPDATEFLAG_MirrorLockup | CAMERAUPDATEFLAG_Cards | CAMERAUPDATEFLAG_ShutterButton |
    CAMERAUPDATEFLAG_PowerZoom;

// One camera setting as the camera shows it. Its value is empty or one of its range strings; index
// is the value's position in the range, -1 when no range entry is selected.
struct cameraproperty_t {
    u8 type = 0; // CameraPropertyType
    bool is_writeable = false;
    s32 index = -1;
    string_t value{};
    stringarray_t range{};
    Version value_version;
    Version range_version;
};

struct cameracapture_t {
    bool is_pending = false; // a capture task is running
};

struct cameraautofocus_t {
    bool is_supported = false;
    bool is_pending = false;
    bool is_focused = false;
};

struct camerabattery_t {
    PowerSource power_source = POWERSOURCE_Unknown;
    s32 level = 0; // percent
};

struct cameraliveview_t {
    bool is_supported = false;
    bool zoom_is_supported = false;
    bool dof_is_supported = false;
    bool focus_is_supported = false;
    bool is_enabled = false;
    bool zoom_is_enabled = false;
    bool dof_is_enabled = false;
    u32 num_frames = 0;
    u32 fps = 0;
    u32 video_fps = 0;
    u32 sensor_width = 0;
    u32 sensor_height = 0;
    Rect2 sensor_region;
    Rect2 af_region;
    buffer_t image{}; // the last frame as the driver delivered it
};

struct cameravideo_t {
    bool is_supported = false;
    bool is_enabled = false;
    bool is_pending = false; // a video start or stop task is running
    s64 elapsed_time = 0;
};

struct camerabulb_t {
    bool is_supported = false;
    bool is_enabled = false;
    bool is_pending = false;
};

struct cameramirrorlockup_t {
    bool is_supported = false;
    bool is_enabled = false;
    bool is_mirror_up = false;
};

struct camerashutterbutton_t {
    bool is_supported = false;
    ShutterButton state = SHUTTERBUTTON_Off;
};

struct camerapowerzoom_t {
    bool is_supported = false;
    bool is_pending = false;
    s32 position = 0;
    s32 target = -1; // -1: no move under way
};

struct camera_t {
    string_t key{}; // camera_make_key of make, model and serial
    CameraStatus status = CAMERASTATUS_Absent;
    string_t serial{}; // normalised; also the name in front of "] " in the camera's log lines
    string_t model{};
    string_t make{};
    u32 num_cards = 0;
    u32 batch_num = 0;     // given to the camera's new photos
    s64 clock_offset = 0;  // camera clock minus computer clock, from the last clock check
    f32 download_rate = 0; // MiB per second of the last download
    u32 num_photos_taken = 0;
    u32 num_photos_failed = 0;
    u32 num_downloads_complete = 0;
    u32 num_downloads_failed = 0;
    u32 num_autofocus = 0;
    u32 photos_per_capture = 1;
    cameracapture_t capture;
    cameraautofocus_t autofocus;
    camerabattery_t battery;
    cameraliveview_t liveview;
    cameravideo_t video;
    camerabulb_t bulb;
    cameramirrorlockup_t mirror_lockup;
    camerashutterbutton_t shutterbutton;
    camerapowerzoom_t powerzoom;
    cameraproperty_t properties[CAMERA_NUM_PROPERTIES]; // entry n has type n
};

struct photo_t {
    string_t key{};
    string_t owner{}; // key of the camera that took it
    PhotoLocation location = PHOTOLOCATION_Camera;
    string_t name{};
    string_t original_name{}; // the file name on the camera
    string_t original_path{};
    string_t computed_name{}; // made from the filename template
    string_t session_name{};
    string_t date_captured{};
    string_t origin{}; // given with the shoot request
    string_t hash{};   // eight upper-case hexadecimal digits
    string_t barcode_info{};
    string_t barcode_format{};
    string_t extension{}; // of the computed name, with its dot; not sent
    string_t aperture{};
    string_t shutter_speed{};
    string_t iso{};
    string_t focal_length{};
    string_t persistent_id{};
    filepath_t filename{}; // where the file was saved
    Rect2 barcode_location;
    ImageFormat format = IMAGEFORMAT_Unknown;
    Orientation orientation = ORIENTATION_None;
    BackupStatus backup_status = BACKUPSTATUS_None; // PHOTO_BACKUPSTATUS_NotSet: not sent
    u32 storage_id = 0;
    u32 width = 0;
    u32 height = 0;
    u64 filesize = 0;
    bool is_image = true;
    bool is_hidden = false;
    bool is_scanned = false; // a barcode scan was done
    u32 batch_num = 0;
    u32 sequence_num = 0;
    u32 session_num = 0;
    u32 rating = 0;
};

// The backup status value that means "no status set": the photo is written without one.
constexpr BackupStatus PHOTO_BACKUPSTATUS_NotSet = BackupStatus(5);

// ---- life cycle ----

// Every string empty, status Absent, both rectangles 0, no live-view image, every number and flag 0
// except photos per capture 1, power source Unknown, live-view fps and video fps 20 and power-zoom
// target -1. Entry n of the properties has type n, index -1, no value and no range.
void camera_init(camera_t& obj);
// Releases key, serial, model, make, the live-view image and every property's value and range;
// no other field changes.
void camera_free(camera_t& obj);

// Every text and the file path empty, location Camera, format Unknown, orientation 0, backup status
// 0, numbers 0, is_image true, is_hidden and is_scanned false.
void photo_init(photo_t& obj);
// Releases the texts and the file path.
void photo_free(photo_t& obj);

// ---- queries ----

// Ready, Busy and Error are connected; any value above Error is neither connected nor present.
bool camerastatus_is_connected(CameraStatus status);
// Disconnected, Ready, Busy and Error are present.
bool camerastatus_is_present(CameraStatus status);

// The battery as the camera controls show it: "A/C", "<level> %" or "Unknown"; any other power
// source leaves `out` unchanged.
void camera_format_battery(string_t& out, const camerabattery_t& battery);

// ---- message form ----

// Adds the camera's fields to the object the builder has open: CameraSelection "Single" and
// CameraKey always, then each group whose bit is in `flags`, in a fixed order; the property array
// when a property bit is set, with the properties of (values | ranges) and the ranges of `ranges`.
// A property mask without its flag, or a range bit without its value bit, is reported as an
// assertion and the write goes on. False at the first field the builder refuses: drop the message.
bool camera_write(const camera_t& obj, msgbuilder_t& builder, u32 flags, u32 values, u32 ranges);

// Adds the photo's fields to the object the builder has open; the file path, hash, name and barcode
// only when set, the backup status unless it is PHOTO_BACKUPSTATUS_NotSet. False at the first field
// the builder refuses.
bool photo_write(const photo_t& obj, msgbuilder_t& builder);

// ---- camera identity ----

// Trims tab, line feed, carriage return and blank at both ends and removes leading "0" characters;
// "0" when nothing is left ("000123 " gives "123"). False only when memory runs out.
bool camera_normalize_serial(string_t& serial);
// key = "<make>|<model>|<serial>". False, key unchanged, when any of the three is empty.
bool camera_make_key(string_t& key, const string_t& serial, const string_t& make, const string_t& model);

} // namespace qm
