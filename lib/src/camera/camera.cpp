/*
 * Sets up, releases and serialises the camera and photo records. An init function has to run
 * before a record is used, and the matching free function releases the strings, arrays and buffers
 * it holds. The writers turn a record into message fields through a builder: a camera goes out in
 * groups chosen by flags, with its properties chosen by bit masks, while a photo goes out whole
 * except for a few fields that are left out when unset. They stop at the first field that cannot
 * be added and return false, without taking back what was added before.
 */
#include "qm/camera/camera.h"

#include "qm/camera/camerafields.h"
#include "qm/core/buffer.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/core/utf8.h"

namespace qm {

// ---- life cycle ----

void camera_init(camera_t& obj) {
    // Meant for a record that holds nothing yet: the fields are initialised without releasing
    // earlier contents, so a record in use has to pass through camera_free first.
    string_init(obj.key);
    obj.status = CAMERASTATUS_Absent;
    string_init(obj.serial);
    string_init(obj.model);
    string_init(obj.make);
    obj.num_cards = 0;
    obj.batch_num = 0;
    obj.clock_offset = 0;
    obj.download_rate = 0;
    obj.num_photos_taken = 0;
    obj.num_photos_failed = 0;
    obj.num_downloads_complete = 0;
    obj.num_downloads_failed = 0;
    obj.num_autofocus = 0;
    // Starts at one, unlike the counters around it, so a camera that reports nothing counts as
    // giving one photo per capture.
    obj.photos_per_capture = 1;
    // Assigning a value-initialised struct resets all its members at once, so a member added to
    // the type later is covered without a change here.
    obj.capture = cameracapture_t{};
    obj.autofocus = cameraautofocus_t{};
    obj.battery.power_source = POWERSOURCE_Unknown;
    obj.battery.level = 0;

    cameraliveview_t& lv = obj.liveview;
    lv.is_supported = lv.zoom_is_supported = lv.dof_is_supported = lv.focus_is_supported = false;
    lv.is_enabled = lv.zoom_is_enabled = lv.dof_is_enabled = false;
    lv.num_frames = 0;
    lv.fps = 20;
    lv.video_fps = 20;
    lv.sensor_width = 0;
    lv.sensor_height = 0;
    lv.sensor_region.set(0, 0, 0, 0);
    lv.af_region.set(0, 0, 0, 0);
    // The buffer belongs to the record and is released in camera_free.
    buffer_init(lv.image);

    obj.video = cameravideo_t{};
    obj.bulb = camerabulb_t{};
    obj.mirror_lockup = cameramirrorlockup_t{};
    obj.shutterbutton.is_supported = false;
    obj.shutterbutton.state = SHUTTERBUTTON_Off;
    obj.powerzoom.is_supported = false;
    obj.powerzoom.is_pending = false;
    obj.powerzoom.position = 0;
    obj.powerzoom.target = -1;

    // The slot number is the property's type, and the same number is its bit in the masks given to
    // camera_write. Slot 3 holds type 3 and is selected by 1 << 3 = 8, so the array must stay in
    // the order of the enum.
    for (u32 n = 0; n < CAMERA_NUM_PROPERTIES; ++n) {
        cameraproperty_t& prop = obj.properties[n];
        prop.type = u8(n);
        prop.is_writeable = false;
        // The range starts empty, so the index starts at -1, which no entry can have.
        prop.index = -1;
        string_init(prop.value);
        stringarray_init(prop.range);
    }
}

// Has to match camera_init: a string, array or buffer initialised there needs its release here.
// The plain numbers and flags keep their last values, so the record has to be initialised again
// before it is reused.
void camera_free(camera_t& obj) {
    string_term(obj.key);
    string_term(obj.serial);
    string_term(obj.model);
    string_term(obj.make);
    buffer_term(obj.liveview.image);
    for (cameraproperty_t& prop : obj.properties) {
        string_term(prop.value);
        stringarray_term(prop.range);
    }
}

void photo_init(photo_t& obj) {
    // The same list of strings stands in photo_free, and a string added to one has to be added to
    // the other. Left out here, it would be released without ever having been initialised; left
    // out there, its memory would not be released.
    for (string_t* text : {&obj.key, &obj.owner, &obj.name, &obj.original_name, &obj.original_path,
                           &obj.computed_name, &obj.session_name, &obj.date_captured, &obj.origin, &obj.hash,
                           &obj.barcode_info, &obj.barcode_format, &obj.extension, &obj.aperture,
                           &obj.shutter_speed, &obj.iso, &obj.focal_length, &obj.persistent_id}) {
        string_init(*text);
    }
    obj.location = PHOTOLOCATION_Camera;
    // Not in the list above because it is a file path with its own init and term functions.
    filepath_init(obj.filename);
    obj.barcode_location.set(0, 0, 0, 0);
    obj.format = IMAGEFORMAT_Unknown;
    obj.orientation = ORIENTATION_None;
    obj.backup_status = BACKUPSTATUS_None;
    obj.storage_id = 0;
    obj.width = 0;
    obj.height = 0;
    obj.filesize = 0;
    obj.is_image = true;
    obj.is_hidden = false;
    obj.is_scanned = false;
    obj.batch_num = 0;
    obj.sequence_num = 0;
    obj.session_num = 0;
    obj.rating = 0;
}

// Releases the strings and the path only. The other fields keep their values, so photo_init has to
// run before the record is used again.
void photo_free(photo_t& obj) {
    for (string_t* text : {&obj.key, &obj.owner, &obj.name, &obj.original_name, &obj.original_path,
                           &obj.computed_name, &obj.session_name, &obj.date_captured, &obj.origin, &obj.hash,
                           &obj.barcode_info, &obj.barcode_format, &obj.extension, &obj.aperture,
                           &obj.shutter_speed, &obj.iso, &obj.focal_length, &obj.persistent_id}) {
        string_term(*text);
    }
    filepath_term(obj.filename);
}

// ---- queries ----

bool camerastatus_is_connected(CameraStatus status) {
    // A camera in the Error state still counts as connected; Absent and Disconnected do not.
    return status == CAMERASTATUS_Ready || status == CAMERASTATUS_Busy || status == CAMERASTATUS_Error;
}

bool camerastatus_is_present(CameraStatus status) {
    // Wider than connected by one state: a Disconnected camera is present but not connected.
    // Absent, the state camera_init sets, is neither.
    return status == CAMERASTATUS_Disconnected || camerastatus_is_connected(status);
}

// The level appears only when running on battery: a level of 80 gives "80 %", the doubled sign in
// the format printing one. A power source outside the three cases leaves out as it was.
void camera_format_battery(string_t& out, const camerabattery_t& battery) {
    switch (battery.power_source) {
    case POWERSOURCE_AC:
        string_copy_cstr(out, "A/C");
        break;
    case POWERSOURCE_Battery:
        string_format(out, "%d %%", battery.level);
        break;
    case POWERSOURCE_Unknown:
        string_copy_cstr(out, "Unknown");
        break;
    default:
        break;
    }
}

// ---- message form ----

namespace {

// The groups in the order they travel (which is not the order of their bits).
bool write_groups(const camera_t& obj, msgbuilder_t& b, u32 flags) {
    // Each flag is tested on its own, so groups combine freely and flags of 0 write nothing.
    // Within a group all fields travel together, even if only one of them changed, and the chain
    // of || ends at the first add that fails.
    if (flags & CAMERAUPDATEFLAG_Status) {
        // The photo and download counters have no flag of their own: a changed count goes out only
        // when the Status group is asked for.
        if (!msgbuilder_add_str(b, CAMFIELD_CameraStatus, CameraStatus_to_string(obj.status)) ||
            !msgbuilder_add_u32(b, CAMFIELD_PhotoBatchNum, obj.batch_num) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraDownloadRate, obj.download_rate) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraNumPhotosTaken, obj.num_photos_taken) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraNumPhotosFailed, obj.num_photos_failed) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraNumDownloadsComplete, obj.num_downloads_complete) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraNumDownloadsFailed, obj.num_downloads_failed) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraPhotosPerCapture, obj.photos_per_capture)) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_Identity) {
        // The camera's key is not part of the identity group, because camera_write sends it with
        // every message.
        if (!msgbuilder_add_str(b, CAMFIELD_CameraSerialNumber, obj.serial) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraMake, obj.make) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraModel, obj.model)) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_Battery) {
        // Enum values travel as text, here and in the other groups, so the strings their
        // conversion functions return are part of the message format and changing one affects
        // whoever reads it.
        if (!msgbuilder_add_str(b, CAMFIELD_CameraPowersource,
                                PowerSource_to_string(obj.battery.power_source)) ||
            !msgbuilder_add_s32(b, CAMFIELD_CameraBatterylevel, obj.battery.level)) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_Clock) {
        if (!msgbuilder_add_s64(b, CAMFIELD_CameraDateTimeOffset, obj.clock_offset)) return false;
    }
    if (flags & CAMERAUPDATEFLAG_Autofocus) {
        // The autofocus count sits in the camera record itself, outside the autofocus struct, but
        // is sent with this group.
        if (!msgbuilder_add_u32(b, CAMFIELD_CameraNumAutofocus, obj.num_autofocus) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraAutofocusIsSupported, obj.autofocus.is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraIsFocused, obj.autofocus.is_focused)) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_Liveview) {
        // The group describes the live view but does not carry the picture: lv.image is not among
        // the fields.
        const cameraliveview_t& lv = obj.liveview;
        // Both rectangles travel as left, bottom, right, top.
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewIsSupported, lv.is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewZoomIsSupported, lv.zoom_is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewDOFIsSupported, lv.dof_is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewFocusIsSupported, lv.focus_is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewIsEnabled, lv.is_enabled) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewZoomIsEnabled, lv.zoom_is_enabled) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewDOFIsEnabled, lv.dof_is_enabled) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewNumFrames, lv.num_frames) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewFPS, lv.fps) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewVideoFPS, lv.video_fps) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewSensorWidth, lv.sensor_width) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewSensorHeight, lv.sensor_height) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewSensorRegionLeft, lv.sensor_region.left()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewSensorRegionBottom, lv.sensor_region.bottom()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewSensorRegionRight, lv.sensor_region.right()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewSensorRegionTop, lv.sensor_region.top()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewAFRegionLeft, lv.af_region.left()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewAFRegionBottom, lv.af_region.bottom()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewAFRegionRight, lv.af_region.right()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewAFRegionTop, lv.af_region.top())) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_Video) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraVideoIsSupported, obj.video.is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraVideoIsEnabled, obj.video.is_enabled) ||
            !msgbuilder_add_s64(b, CAMFIELD_CameraVideoElapsedTime, obj.video.elapsed_time)) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_Bulb) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraBulbIsSupported, obj.bulb.is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraBulbIsEnabled, obj.bulb.is_enabled)) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_MirrorLockup) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraMirrorLockupIsSupported, obj.mirror_lockup.is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraMirrorLockupIsEnabled, obj.mirror_lockup.is_enabled)) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_ShutterButton) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraShutterButtonIsSupported,
                                 obj.shutterbutton.is_supported) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraShutterButton,
                                ShutterButton_to_string(obj.shutterbutton.state))) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_PowerZoom) {
        // Position and target are sent, but is_pending is not, so a receiver cannot learn it from
        // this group.
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraPowerZoomIsSupported, obj.powerzoom.is_supported) ||
            !msgbuilder_add_s32(b, CAMFIELD_CameraPowerZoomPosition, obj.powerzoom.position) ||
            !msgbuilder_add_s32(b, CAMFIELD_CameraPowerZoomTarget, obj.powerzoom.target)) {
            return false;
        }
    }
    if (flags & CAMERAUPDATEFLAG_Cards) {
        if (!msgbuilder_add_u32(b, CAMFIELD_CameraNumCards, obj.num_cards)) return false;
    }
    return true;
}

// Writes one array with an object for each property whose bit is set in either mask. With values =
// 5 and ranges = 4, wanted is 5: properties 0 and 2 are written, and only property 2 gets its
// range. If both masks are 0 the array is still written, empty. A false return may leave the array
// or an object open in the builder.
bool write_properties(const camera_t& obj, msgbuilder_t& b, u32 values, u32 ranges) {
    if (!msgbuilder_begin(b, CAMFIELD_CameraPropertyInfo, MSGDATATYPE_Array)) return false;
    const u32 wanted = values | ranges;
    for (u32 n = 0; n < CAMERA_NUM_PROPERTIES; ++n) {
        // One bit per property in a 32-bit mask, so this scheme holds at most 32 properties.
        if (!(wanted & (1u << n))) continue;
        const cameraproperty_t& prop = obj.properties[n];
        // The array and its elements use the same field id; each begin needs its own end, the one
        // in the loop closing the object and the last one closing the array.
        if (!msgbuilder_begin(b, CAMFIELD_CameraPropertyInfo, MSGDATATYPE_Object) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraPropertyType,
                                CameraPropertyType_to_string(CameraPropertyType(n))) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraPropertyValue, prop.value) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraPropertyIsWriteable, prop.is_writeable)) {
            return false;
        }
        // Value and writeable flag go out for each selected property, but the list of allowed
        // values only on request, since it can be much longer than the value.
        if ((ranges & (1u << n)) && !msgbuilder_add_astr(b, CAMFIELD_CameraPropertyRange, prop.range))
            return false;
        if (!msgbuilder_end(b, nullptr)) return false;
    }
    return msgbuilder_end(b, nullptr);
}

} // namespace

// Writes the selection and key, then the groups, then the properties. The flags decide whether the
// property array is written at all; values and ranges decide what goes in it.
bool camera_write(const camera_t& obj, msgbuilder_t& builder, u32 flags, u32 values, u32 ranges) {
    QM_ASSERT_AS(values == 0 || (flags & CAMERAUPDATEFLAG_PropertyValue),
                 "values == 0 || (flags & CAMERAUPDATEFLAG_PropertyValue)");
    QM_ASSERT_AS(ranges == 0 || (flags & CAMERAUPDATEFLAG_PropertyRange),
                 "ranges == 0 || (flags & CAMERAUPDATEFLAG_PropertyRange)");
    // A range may be asked for only together with its value: values = 6 with ranges = 2 passes,
    // while ranges = 1 leaves 1 & ~6 = 1 and trips the assert.
    QM_ASSERT_AS((ranges & ~values) == 0, "(ranges & ~values) == 0");

    static const string_t single = QM_STATIC_STRING("Single");
    // Written whatever the flags are, so even a message without any group names the camera it is
    // about.
    if (!msgbuilder_add_str(builder, CAMFIELD_CameraSelection, single) ||
        !msgbuilder_add_str(builder, CAMFIELD_CameraKey, obj.key)) {
        return false;
    }
    if (!write_groups(obj, builder, flags)) return false;
    // Either flag is enough, and both together still give one array, because write_properties
    // merges the two masks.
    if (flags & (CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange)) {
        if (!write_properties(obj, builder, values, ranges)) return false;
    }
    return true;
}

// The fields in the first chain are always sent, strings even when empty, so a receiver can count
// on them. Those after it are sent only when they hold something, and a receiver has to cope with
// their absence.
bool photo_write(const photo_t& obj, msgbuilder_t& b) {
    static const string_t single = QM_STATIC_STRING("Single");
    if (!msgbuilder_add_str(b, CAMFIELD_PhotoSelection, single) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoKey, obj.key) ||
        !msgbuilder_add_str(b, CAMFIELD_CameraKey, obj.owner) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoLocation, PhotoLocation_to_string(obj.location)) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoOriginalName, obj.original_name) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoOriginalPath, obj.original_path) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoComputedName, obj.computed_name) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoDateCaptured, obj.date_captured) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoOrigin, obj.origin) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoFormat, ImageFormat_to_string(obj.format)) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoOrientation, Orientation_to_string(obj.orientation)) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoAperture, obj.aperture) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoShutterSpeed, obj.shutter_speed) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoISO, obj.iso) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoFocalLength, obj.focal_length) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoWidth, obj.width) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoHeight, obj.height) ||
        !msgbuilder_add_u64(b, CAMFIELD_PhotoFilesize, obj.filesize) ||
        !msgbuilder_add_bool(b, CAMFIELD_PhotoIsImage, obj.is_image) ||
        !msgbuilder_add_bool(b, CAMFIELD_PhotoIsHidden, obj.is_hidden) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoSequenceNum, obj.sequence_num) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoBatchNum, obj.batch_num) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoSessionNum, obj.session_num) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoSessionName, obj.session_name) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoStorageID, obj.storage_id) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoPersistentID, obj.persistent_id) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoRating, obj.rating)) {
        return false;
    }
    // Sent only when true, so a photo that has not been scanned shows it by the missing field and
    // never by an explicit false.
    if (obj.is_scanned && !msgbuilder_add_bool(b, CAMFIELD_PhotoIsScanned, true)) return false;
    if (string_not_empty(obj.name) && !msgbuilder_add_str(b, CAMFIELD_PhotoName, obj.name)) return false;
    if (string_not_empty(filepath_string(obj.filename)) &&
        !msgbuilder_add_str(b, CAMFIELD_PhotoFilename, filepath_string(obj.filename))) {
        return false;
    }
    if (string_not_empty(obj.hash) && !msgbuilder_add_str(b, CAMFIELD_PhotoHash, obj.hash)) return false;
    // The barcode text decides for the whole set: without it, neither the format nor the rectangle
    // is sent, even if they are filled in.
    if (string_not_empty(obj.barcode_info)) {
        // The barcode rectangle travels as left, top, right, bottom.
        const Rect2& r = obj.barcode_location;
        if (!msgbuilder_add_str(b, CAMFIELD_PhotoBarcode, obj.barcode_info) ||
            !msgbuilder_add_str(b, CAMFIELD_PhotoBarcodeFormat, obj.barcode_format) ||
            !msgbuilder_add_f32(b, CAMFIELD_PhotoBarcodeLocationLeft, r.left()) ||
            !msgbuilder_add_f32(b, CAMFIELD_PhotoBarcodeLocationTop, r.top()) ||
            !msgbuilder_add_f32(b, CAMFIELD_PhotoBarcodeLocationRight, r.right()) ||
            !msgbuilder_add_f32(b, CAMFIELD_PhotoBarcodeLocationBottom, r.bottom())) {
            return false;
        }
    }
    // Here the mark for "nothing to send" is a special status value, where the strings above use
    // emptiness.
    if (obj.backup_status != PHOTO_BACKUPSTATUS_NotSet &&
        !msgbuilder_add_str(b, CAMFIELD_PhotoBackupStatus, BackupStatus_to_string(obj.backup_status))) {
        return false;
    }
    return true;
}

// ---- camera identity ----

bool camera_normalize_serial(string_t& serial) {
    // Trimming comes first because zeros are counted from the very first character. " 00123 "
    // becomes "00123", two zeros are counted, and "123" remains. Zeros further in are kept:
    // "0010200" gives "10200".
    if (!string_trim(serial, utf8_is_space)) return false;
    u64 zeros = 0;
    const char* text = string_cstr(serial);
    const u64 length = string_length(serial);
    while (zeros < length && text[zeros] == '0')
        ++zeros;
    // Covers a serial made only of zeros and also an empty one, where both counts are 0. Either
    // becomes "0", so a successful call never leaves the serial empty and camera_make_key does not
    // refuse it for that reason.
    if (zeros == length) return string_copy_cstr(serial, "0");
    if (zeros == 0) return true;
    return string_copy_cstrn(serial, text + zeros, length - zeros);
}

// The key puts make and model before the serial, while the parameters start with the serial:
// "123", "Acme" and "X1" give "Acme|X1|123". If any part is empty the key is left untouched and
// the result is false. The serial is used as given, so "00123" and "123" make different keys
// unless camera_normalize_serial has run before.
bool camera_make_key(string_t& key, const string_t& serial, const string_t& make, const string_t& model) {
    if (string_is_empty(serial) || string_is_empty(make) || string_is_empty(model)) return false;
    return string_format(key, "%s|%s|%s", string_cstr(make), string_cstr(model), string_cstr(serial));
}

} // namespace qm
