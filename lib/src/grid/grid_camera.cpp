/*
 * Turns stored camera and photo rows into message fields, and applies a received camera
 * description to the stored rows. Writing is driven by bit masks: one mask picks the groups of
 * camera fields, two more pick the settings whose value or list of values is sent. Applying works
 * the other way round: fields are compared with the stored records, the differences set the same
 * mask bits, and those bits decide which rows are written and what is announced. A description
 * that changes nothing is neither stored nor announced. The database write comes before the
 * announcement, and the photos still on a camera follow it to its new node last.
 */
#include "qm/grid/gridcamera.h"

#include "grid_common.h"

#include "qm/camera/camera.h"
#include "qm/camera/camerafields.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/stringarray.h"
#include "qm/core/utf8.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

#include <array>
#include <cmath>
#include <vector>

namespace qm {

namespace {

// Reads one field of the received description and stores it when it differs; true when stored.
struct fieldsync_t {
    // Borrowed from the received message and never null here: grid_apply_camera builds the struct
    // inside its own test of the description, sync_properties from an item its loop has just
    // found.
    const msgdata_t* data;

    // A field the message does not carry returns false and leaves the variable alone, so a partial
    // description changes just what it names. The other readers keep the same rule.
    bool text(u16 field, String& variable) const {
        string_t value{};
        if (!msgdata_find_str_ref(data, nullptr, field, value) || string_eq(value, variable)) return false;
        variable = value;
        return true;
    }
    // The initial false is compared only once the field has been found, so a missing flag is not
    // taken for a false one. A stored true and a received false give a stored false and the result
    // true.
    bool flag(u16 field, bool& variable) const {
        bool value = false;
        if (!msgdata_find_bool(data, nullptr, field, value) || value == variable) return false;
        variable = value;
        return true;
    }
    bool u32_(u16 field, u32& variable) const {
        u32 value = 0;
        if (!msgdata_find_u32(data, nullptr, field, value) || value == variable) return false;
        variable = value;
        return true;
    }
    bool s32_(u16 field, s32& variable) const {
        s32 value = 0;
        if (!msgdata_find_s32(data, nullptr, field, value) || value == variable) return false;
        variable = value;
        return true;
    }
    bool s64_(u16 field, s64& variable) const {
        s64 value = 0;
        if (!msgdata_find_s64(data, nullptr, field, value) || value == variable) return false;
        variable = value;
        return true;
    }
    // A NaN on either side counts as a change.
    bool f32_(u16 field, f32& variable) const {
        // Equal numbers return false: stored 2.0 and received 2.0 is no change. Stored NaN and
        // received NaN return true, so such a field marks its group again with each description
        // that carries it.
        f32 value = 0;
        if (!msgdata_find_f32(data, nullptr, field, value)) return false;
        if (!std::isnan(value) && !std::isnan(variable) && value == variable) return false;
        variable = value;
        return true;
    }
    // A rectangle travels as left, bottom, right, top.
    bool rect(u16 left, u16 bottom, u16 right, u16 top, Rect2& variable) const {
        // The four edges start from the stored rectangle, so an edge missing from the message
        // keeps its value. With left 0, bottom 0, right 10, top 10 stored and only left 2
        // received, the result is set(2, 10, 10, 0). Mind the two orders: the fields are read as
        // left, bottom, right, top, while set is given left, top, right, bottom.
        f32 l = variable.left(), b = variable.bottom(), r = variable.right(), t = variable.top();
        // The single | makes all four reads happen; || would stop at the first changed edge and
        // lose the rest.
        const bool changed = f32_(left, l) | f32_(bottom, b) | f32_(right, r) | f32_(top, t);
        if (changed) variable.set(l, t, r, b);
        return changed;
    }
    // Reads an enumeration that travels as its name. `from` decodes the name and `count` is the
    // first value out of range, so a name that decodes to count or above leaves the variable as it
    // was and reports no change.
    template <typename E> bool name(u16 field, E& variable, E (*from)(const string_t&), E count) const {
        string_t value{};
        if (!msgdata_find_str_ref(data, nullptr, field, value)) return false;
        const E decoded = from(value);
        if (decoded >= count || decoded == variable) return false;
        variable = decoded;
        return true;
    }
};

// Adds the fields a person can set for a camera, kept in a row apart from the camera's own.
// grid_apply_camera reads the same four fields back under the Metadata bit.
bool write_metadata(const CameraMetadataRecord& meta, msgbuilder_t& b) {
    return msgbuilder_add_str(b, CAMFIELD_CameraName, meta.name) &&
           msgbuilder_add_str(b, CAMFIELD_CameraGroup, meta.group_name) &&
           msgbuilder_add_str(b, CAMFIELD_CameraOrientation, Orientation_to_string(meta.orientation)) &&
           msgbuilder_add_s32(b, CAMFIELD_CameraTriggerIndex, meta.trigger_index);
}

// The groups in the order camera_write sends them.
bool write_groups(const SchemaContext& schema, const CameraRecord& c, msgbuilder_t& b, u32 mask) {
    // Each bit adds its whole group, not just the field that changed; the receiver finds the
    // differences itself. A group whose bit is clear adds nothing, which the receiver reads as
    // unchanged. Enumerations go out as names, so both sides need the same names rather than the
    // same numbers.
    if (mask & CAMERAUPDATEFLAG_Status) {
        if (!msgbuilder_add_str(b, CAMFIELD_CameraStatus, CameraStatus_to_string(c.status)) ||
            !msgbuilder_add_u32(b, CAMFIELD_PhotoBatchNum, c.batch_num) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraDownloadRate, c.download_rate) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraNumPhotosTaken, c.num_photos_taken) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraNumPhotosFailed, c.num_photos_failed) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraNumDownloadsComplete, c.num_downloads_complete) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraNumDownloadsFailed, c.num_downloads_failed) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraPhotosPerCapture, c.photos_per_capture))
            return false;
    }
    if (mask & CAMERAUPDATEFLAG_Identity) {
        // The make and model are not in the camera's row: it holds the id of a model row, which is
        // read only when this group is asked for.
        const CameraModelRecord model = schema.getCameraModel(c.camera_model_id);
        if (!msgbuilder_add_str(b, CAMFIELD_CameraSerialNumber, c.serial_number) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraMake, model.make) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraModel, model.model))
            return false;
    }
    // The power source and level go out together because grid_apply_camera takes neither unless
    // both are present.
    if (mask & CAMERAUPDATEFLAG_Battery) {
        if (!msgbuilder_add_str(b, CAMFIELD_CameraPowersource, PowerSource_to_string(c.powersource)) ||
            !msgbuilder_add_s32(b, CAMFIELD_CameraBatterylevel, c.battery_level))
            return false;
    }
    if ((mask & CAMERAUPDATEFLAG_Clock) &&
        !msgbuilder_add_s64(b, CAMFIELD_CameraDateTimeOffset, c.offset_from_localtime_ms))
        return false;
    if (mask & CAMERAUPDATEFLAG_Autofocus) {
        if (!msgbuilder_add_u32(b, CAMFIELD_CameraNumAutofocus, c.num_autofocus) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraAutofocusIsSupported, c.autofocus_is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraIsFocused, c.autofocus_is_focused))
            return false;
    }
    if (mask & CAMERAUPDATEFLAG_Liveview) {
        // Both regions are sent edge by edge in fields of their own; fieldsync_t::rect puts them
        // together again on the receiving side.
        const Rect2& s = c.liveview_sensor_region;
        const Rect2& a = c.liveview_af_region;
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewIsSupported, c.liveview_is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewZoomIsSupported, c.liveview_is_zoom_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewDOFIsSupported, c.liveview_is_dof_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewFocusIsSupported, c.liveview_is_focus_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewIsEnabled, c.liveview_is_enabled) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewZoomIsEnabled, c.liveview_is_zoom_enabled) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraLiveviewDOFIsEnabled, c.liveview_is_dof_enabled) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewNumFrames, c.liveview_num_frames) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewFPS, c.liveview_fps) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewVideoFPS, c.liveview_videofps) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewSensorWidth, c.liveview_sensor_width) ||
            !msgbuilder_add_u32(b, CAMFIELD_CameraLiveviewSensorHeight, c.liveview_sensor_height) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewSensorRegionLeft, s.left()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewSensorRegionBottom, s.bottom()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewSensorRegionRight, s.right()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewSensorRegionTop, s.top()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewAFRegionLeft, a.left()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewAFRegionBottom, a.bottom()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewAFRegionRight, a.right()) ||
            !msgbuilder_add_f32(b, CAMFIELD_CameraLiveviewAFRegionTop, a.top()))
            return false;
    }
    if (mask & CAMERAUPDATEFLAG_Video) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraVideoIsSupported, c.video_is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraVideoIsEnabled, c.video_is_enabled) ||
            !msgbuilder_add_s64(b, CAMFIELD_CameraVideoElapsedTime, c.video_elapsed_ms))
            return false;
    }
    if (mask & CAMERAUPDATEFLAG_Bulb) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraBulbIsSupported, c.bulb_is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraBulbIsEnabled, c.bulb_is_enabled))
            return false;
    }
    if (mask & CAMERAUPDATEFLAG_MirrorLockup) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraMirrorLockupIsSupported, c.mirrorlockup_is_supported) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraMirrorLockupIsEnabled, c.mirrorlockup_is_enabled))
            return false;
    }
    if (mask & CAMERAUPDATEFLAG_ShutterButton) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraShutterButtonIsSupported, c.shutterbutton_is_supported) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraShutterButton,
                                ShutterButton_to_string(c.shutterbutton_state)))
            return false;
    }
    if (mask & CAMERAUPDATEFLAG_PowerZoom) {
        if (!msgbuilder_add_bool(b, CAMFIELD_CameraPowerZoomIsSupported, c.powerzoom_is_supported) ||
            !msgbuilder_add_s32(b, CAMFIELD_CameraPowerZoomPosition, c.powerzoom_position) ||
            !msgbuilder_add_s32(b, CAMFIELD_CameraPowerZoomTarget, c.powerzoom_target))
            return false;
    }
    if ((mask & CAMERAUPDATEFLAG_Cards) && !msgbuilder_add_u32(b, CAMFIELD_CameraNumCards, c.num_cards))
        return false;
    return true;
}

// Adds one array with an object for each setting that has a bit in `values` or `ranges`. Bit n
// stands for the setting whose CameraPropertyType is n, so the number of settings must fit the 32
// bits of a mask. A failed add returns at once with the array still open, so the message must not
// be ended and sent after false.
bool write_properties(const SchemaContext& schema, CameraId camera, msgbuilder_t& b, u32 values, u32 ranges) {
    if (!msgbuilder_begin(b, CAMFIELD_CameraPropertyInfo, MSGDATATYPE_Array)) return false;
    // A setting in either mask gets one object. With values 0b0011 and ranges 0b0110, wanted is
    // 0b0111: three settings, so the rows are read with one query. With values 0b0001 and ranges
    // 0b0010 there are two, and each is looked up by itself.
    const u32 wanted = values | ranges;
    // More than a couple of settings (a camera's whole description, as every camera of a Synchronise
    // reply has) are read with one query for all the camera's rows, not one query each.
    const bool whole = __builtin_popcount(wanted) > 2;
    // Indexed by setting type. A type without a stored row keeps a default record here, and it is
    // sent like the others if its bit is set.
    std::array<CameraPropertyRecord, CAMERA_NUM_PROPERTIES> rows{};
    if (whole) {
        for (CameraPropertyRecord& row : schema.findCameraPropertiesByCameraId(camera)) {
            // The stored type is checked before it is used as an index, so a row with a type
            // outside the array is skipped.
            if (u32(row.property_type) < CAMERA_NUM_PROPERTIES) rows[row.property_type] = std::move(row);
        }
    }
    for (u32 n = 0; n < CAMERA_NUM_PROPERTIES; ++n) {
        if (!(wanted & (1u << n))) continue;
        // Moving the row out is fine because the loop visits each n once and rows is not read
        // again.
        const CameraPropertyRecord prop =
            whole ? std::move(rows[n]) : schema.findCameraPropertyByCameraId(camera, CameraPropertyType(n));
        // The object carries the same field id as the array around it. The value and the writeable
        // flag are sent even when only the list of values was asked for.
        if (!msgbuilder_begin(b, CAMFIELD_CameraPropertyInfo, MSGDATATYPE_Object) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraPropertyType,
                                CameraPropertyType_to_string(CameraPropertyType(n))) ||
            !msgbuilder_add_str(b, CAMFIELD_CameraPropertyValue, prop.value) ||
            !msgbuilder_add_bool(b, CAMFIELD_CameraPropertyIsWriteable, prop.is_writeable))
            return false;
        // The list of values can be long, so it goes out only for the settings in `ranges`.
        if (ranges & (1u << n)) {
            QM_ASSERT_AS(stringarray_lcontains(prop.range, prop.value) || string_is_empty(prop.value),
                         "stringarray_lcontains(propRecord.range, propRecord.value) || "
                         "string_is_empty(propRecord.value)");
            if (!msgbuilder_add_astr(b, CAMFIELD_CameraPropertyRange, prop.range)) return false;
        }
        // Closes this setting's object; the end after the loop closes the array. The two must stay
        // paired with the two begins.
        if (!msgbuilder_end(b, nullptr)) return false;
    }
    return msgbuilder_end(b, nullptr);
}

// The most values a camera describes one setting with: a PTP enumeration counts them in 16 bits,
// and ranges are expanded to far fewer.
constexpr u64 k_max_range_values = 65535;

// The settings of a received description: each changed or new row is kept for writing. A setting's
// list of values longer than k_max_range_values is not taken (its value still is).
void sync_properties(const SchemaContext& schema, CameraId camera, const msgdata_t* data, u32& values,
                     u32& ranges, std::vector<CameraPropertyRecord>& kept) {
    // A description without settings, or with a field of another type here, leaves the masks and
    // `kept` untouched.
    const msgdata_t* array = msgdata_find(data, nullptr, CAMFIELD_CameraPropertyInfo);
    if (!array || (msgdata_type(array) != MSGDATATYPE_Array && msgdata_type(array) != MSGDATATYPE_Object))
        return;
    for (const msgdata_t* item = msgdata_next_child(array, nullptr); item;
         item = msgdata_next_child(array, item)) {
        // Items that are no object, have no type name or name an unknown setting are passed over
        // one by one, and the rest of the list is still read.
        if (msgdata_type(item) != MSGDATATYPE_Object) continue;
        string_t name{};
        if (!msgdata_find_str_ref(item, nullptr, CAMFIELD_CameraPropertyType, name)) continue;
        const CameraPropertyType type = CameraPropertyType_from_string(name);
        // This test must stay ahead of the shifts below, which use the type as a bit number.
        if (!CameraPropertyType_is_valid(type)) continue;
        // Starting from the stored row means that what the item leaves out is written back
        // unchanged. The camera's id may still be invalid here, for a camera not stored yet;
        // grid_apply_camera fills in camera_id before it writes the kept rows.
        CameraPropertyRecord prop = schema.findCameraPropertyByCameraId(camera, type);
        const bool isNew = !prop.id.isValid();
        if (isNew) prop.property_type = type;
        bool changed = false;
        // The list is counted in place first: a longer one than any camera describes a setting with
        // is not taken (each value read costs a view beside its bytes).
        const void* packed = nullptr;
        u64 packedBytes = 0;
        u64 count = 0;
        // Without a packed list count stays 0, so tooLong is false and the reading below simply
        // finds nothing to take.
        if (msgdata_find_astr_packed(item, nullptr, CAMFIELD_CameraPropertyRange, &packed, &packedBytes))
            stringarray_each_packed(packed, packedBytes, [&](const string_t&) { ++count; });
        // A list of exactly 65535 values is still taken; 65536 is the first count refused.
        const bool tooLong = count > k_max_range_values;
        if (tooLong)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "camera setting's values not taken: %s (%llu values)", string_cstr(name),
                       (unsigned long long)count);
        stringarray_t range{};
        // Set up for every item, taken or not, so that the one stringarray_term below fits every
        // path. prop.range gets its copy before that call.
        stringarray_init(range);
        if (!tooLong && msgdata_find_astr_ref(item, nullptr, CAMFIELD_CameraPropertyRange, range) &&
            stringarray_ne(range, prop.range)) {
            stringarray_copy(prop.range, range);
            ranges |= 1u << type;
            changed = true;
        }
        stringarray_term(range);
        const fieldsync_t sync{item};
        // Both fields are read whatever the first one gives, and either sets the setting's bit in
        // `values`. A new list sets the bit in `ranges` instead, so a changed value can be
        // announced without its list.
        if (sync.text(CAMFIELD_CameraPropertyValue, prop.value) |
            sync.flag(CAMFIELD_CameraPropertyIsWriteable, prop.is_writeable)) {
            values |= 1u << type;
            changed = true;
        }
        // A new setting is kept even if its value and list equal the defaults. It then sets no
        // bit, so by itself it does not get grid_apply_camera past its test for changes; it is
        // written when something else has changed too.
        if (changed || isNew) kept.push_back(prop);
    }
}

// Whether a camera the catalogue does not hold yet may be stored on the word of `sender`: always for
// this computer's camera thread, for anyone else only below GRID_MAX_CAMERAS rows. A refusal is
// warned about once, until there is room again.
bool may_add_camera(grid_t& grid, const gridnode_t* sender, const string_t& key) {
    // The local camera thread is let in before anything is counted, so a full catalogue does not
    // shut out this computer's own cameras. A null sender is counted like a remote one.
    if (sender && sender->is_local) return true;
    DbStatement& rows = grid.statements[GRIDSQL_CameraRows];
    // Without the prepared count there is no limit to apply, and the camera is let in.
    if (!rows.isPrepared()) return true;
    // Stays 0 if the query gives no row, which then counts as an empty catalogue.
    u64 count = 0;
    {
        DbOperation operation(rows);
        const Result<DbOperation::State> step = operation.step();
        if (step.ok && step.value == DbOperation::RowReady) count = operation.getUInt64(0).value;
    }
    if (count < GRID_MAX_CAMERAS) {
        // Room again: clearing the flag lets the next time the catalogue fills up be warned about
        // once more.
        grid.cameras_full = false;
        return true;
    }
    if (!grid.cameras_full)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "GRID camera not stored: the catalogue holds %llu cameras already: %s",
                   (unsigned long long)count, loggable(key).c_str());
    // Set after the warning, so further refusals are silent until a later call finds the count
    // below the limit.
    grid.cameras_full = true;
    return false;
}

} // namespace

// Adds the camera's fields to a message the caller has already begun; beginning, ending and
// locking the builder stay with the caller. The fields come from the stored rows, so a change has
// to be stored before it can be sent this way. Returns false as soon as the builder refuses a
// field, and the message is then incomplete.
bool grid_write_camera(grid_t&, CameraId camera, msgbuilder_t& builder, u32 mask, u32 values, u32 ranges) {
    QM_ASSERT_AS(camera.isValid(), "cameraId.isValid()");
    // A setting's bit and its group bit in the mask go together: with values set but no group bit
    // in the mask, the settings would be left out below without a word.
    QM_ASSERT_AS(values == 0 || (mask & CAMERAUPDATEFLAG_PropertyValue) != 0,
                 "updated_propertyvalue == 0 || (flags & CAMERAUPDATEFLAG_PropertyValue) != 0");
    QM_ASSERT_AS(ranges == 0 || (mask & CAMERAUPDATEFLAG_PropertyRange) != 0,
                 "updated_propertyrange == 0 || (flags & CAMERAUPDATEFLAG_PropertyRange) != 0");
    const SchemaContext schema;
    const CameraRecord row = schema.getCamera(camera);
    // The selection and key are added whatever the mask holds, since the key is how the receiver
    // finds the camera; row ids are local to one database.
    if (!msgbuilder_add_str(builder, CAMFIELD_CameraSelection, k_single) ||
        !msgbuilder_add_str(builder, CAMFIELD_CameraKey, row.uuid))
        return false;
    if ((mask & CAMERAUPDATEFLAG_Metadata) &&
        !write_metadata(schema.findCameraMetadataByCameraUuid(row.uuid), builder))
        return false;
    if (!write_groups(schema, row, builder, mask)) return false;
    // One array serves both bits, so a setting whose value and list both changed is sent as one
    // object.
    if (mask & (CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange)) {
        QM_ASSERT_AS(values != 0 || ranges != 0, "updated_propertyvalue != 0 || updated_propertyrange != 0");
        if (!write_properties(schema, camera, builder, values, ranges)) return false;
    }
    return true;
}

// Applies a description of the camera `key`, from this computer's camera thread or from another
// node, in this order: load the rows, settle which node has the camera, compare the fields, store,
// announce, move photos. `data` may be null, in which case only the node can change. `sender` may
// be null too, and then counts as neither local nor network.
void grid_apply_camera(grid_t& grid, const string_t& key, gridnode_t* sender, const msgdata_t* data) {
    QM_ASSERT_AS(string_not_empty(key), "string_not_empty(key)");
    if (string_is_empty(key)) return;
    const SchemaContext schema;
    CameraRecord camera = schema.findCameraByKey(key);
    // For an unknown key the camera has no valid id, and the model and metadata looked up through
    // it are expected to come back empty as well.
    CameraModelRecord model = schema.getCameraModel(camera.camera_model_id);
    CameraMetadataRecord meta = schema.findCameraMetadataByCameraId(camera.id);
    if (!camera.id.isValid()) {
        QM_ASSERT_AS(string_is_empty(camera.uuid), "string_is_empty(cameraRecord.uuid)");
        // The key becomes the new camera's uuid, under which later descriptions will find it.
        camera.uuid = key;
    }

    // While this computer's camera thread has the camera connected, another node's word moves it to
    // no other node and changes its status; once it is lost here, the node that announces it takes it.
    const bool held = sender && sender->is_network && grid_is_local_node_id(grid, camera.node_id) &&
                      camera.status != CAMERASTATUS_Lost && camera.status != CAMERASTATUS_Absent &&
                      camera.status != CAMERASTATUS_Disconnected;
    // Set when the node changes, apart from the mask: a camera can change nodes without any of its
    // fields differing.
    bool nodeChanged = false;
    // Starts as the stored node, so a held camera, a refused claim or a message that says nothing
    // about the node all leave it where it is.
    NodeId node = camera.node_id;
    string_t nodeKey{};
    if (!held) {
        // A node named in the message comes before the sender's own. The local sender is the
        // fallback only when no node is named; a network sender that names none moves nothing.
        if (data && msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeKey, nodeKey)) {
            // Only this computer's camera thread makes a camera this node's: a camera held here on
            // another node's word would never again follow its owner's reports.
            const NodeId named = grid_node_id_by_address(grid, nodeKey);
            // Example: another node says that a camera stored under node B belongs to this
            // computer. The claim is dropped and the camera stays with B. If the camera is already
            // this node's, naming this node changes nothing and passes.
            const bool claimed = sender && sender->is_network && grid_is_local_node_id(grid, named) &&
                                 !grid_is_local_node_id(grid, camera.node_id);
            if (!claimed) node = named;
        } else if (sender && sender->is_local)
            node = sender->nodeId;
    }
    if (node != camera.node_id) {
        camera.node_id = node;
        nodeChanged = true;
    }

    // mask collects the changed groups; values and ranges collect the changed settings, one bit
    // for each type. The three are later handed on with the announcement.
    u32 mask = 0, values = 0, ranges = 0;
    std::vector<CameraPropertyRecord> kept;
    if (data) {
        const fieldsync_t sync{data};
        // All the tests of this kind below use | and not ||, because the readers store as they
        // compare. If make and model both differ, || would store the model, skip the make and lose
        // that change.
        if (sync.text(CAMFIELD_CameraModel, model.model) | sync.text(CAMFIELD_CameraMake, model.make))
            mask |= CAMERAUPDATEFLAG_Identity;
        // A camera without metadata gets its model as its name. This has to come after the model
        // was read above and before CAMFIELD_CameraName below, so that a name in the message wins.
        if (!meta.id.isValid()) {
            QM_ASSERT_AS(string_is_empty(meta.name), "string_is_empty(metadataRecord.name)");
            meta.name = model.model;
        }
        if (sync.text(CAMFIELD_CameraName, meta.name) | sync.text(CAMFIELD_CameraGroup, meta.group_name) |
            sync.name(CAMFIELD_CameraOrientation, meta.orientation, Orientation_from_string,
                      ORIENTATION_Count) |
            sync.s32_(CAMFIELD_CameraTriggerIndex, meta.trigger_index))
            mask |= CAMERAUPDATEFLAG_Metadata;
        // For a held camera just the status is skipped; its counters and the other fields are
        // still taken from the message. The && inside the brackets leaves out that one read and no
        // other.
        if ((!held &&
             sync.name(CAMFIELD_CameraStatus, camera.status, CameraStatus_from_string, CAMERASTATUS_Count)) |
            sync.u32_(CAMFIELD_PhotoBatchNum, camera.batch_num) |
            sync.f32_(CAMFIELD_CameraDownloadRate, camera.download_rate) |
            sync.u32_(CAMFIELD_CameraNumPhotosTaken, camera.num_photos_taken) |
            sync.u32_(CAMFIELD_CameraNumPhotosFailed, camera.num_photos_failed) |
            sync.u32_(CAMFIELD_CameraNumDownloadsComplete, camera.num_downloads_complete) |
            sync.u32_(CAMFIELD_CameraNumDownloadsFailed, camera.num_downloads_failed) |
            sync.u32_(CAMFIELD_CameraPhotosPerCapture, camera.photos_per_capture))
            mask |= CAMERAUPDATEFLAG_Status;
        // The serial number shares the Identity bit with make and model, so a change of serial
        // alone also takes the full write of the camera row below.
        if (sync.text(CAMFIELD_CameraSerialNumber, camera.serial_number)) mask |= CAMERAUPDATEFLAG_Identity;
        if (sync.u32_(CAMFIELD_CameraNumCards, camera.num_cards)) mask |= CAMERAUPDATEFLAG_Cards;
        if (sync.s64_(CAMFIELD_CameraDateTimeOffset, camera.offset_from_localtime_ms))
            mask |= CAMERAUPDATEFLAG_Clock;
        if (sync.flag(CAMFIELD_CameraAutofocusIsSupported, camera.autofocus_is_supported) |
            sync.flag(CAMFIELD_CameraIsFocused, camera.autofocus_is_focused) |
            sync.u32_(CAMFIELD_CameraNumAutofocus, camera.num_autofocus))
            mask |= CAMERAUPDATEFLAG_Autofocus;
        if (sync.flag(CAMFIELD_CameraVideoIsSupported, camera.video_is_supported) |
            sync.flag(CAMFIELD_CameraVideoIsEnabled, camera.video_is_enabled) |
            sync.s64_(CAMFIELD_CameraVideoElapsedTime, camera.video_elapsed_ms))
            mask |= CAMERAUPDATEFLAG_Video;
        if (sync.flag(CAMFIELD_CameraBulbIsSupported, camera.bulb_is_supported) |
            sync.flag(CAMFIELD_CameraBulbIsEnabled, camera.bulb_is_enabled))
            mask |= CAMERAUPDATEFLAG_Bulb;
        if (sync.flag(CAMFIELD_CameraMirrorLockupIsSupported, camera.mirrorlockup_is_supported) |
            sync.flag(CAMFIELD_CameraMirrorLockupIsEnabled, camera.mirrorlockup_is_enabled))
            mask |= CAMERAUPDATEFLAG_MirrorLockup;
        if (sync.flag(CAMFIELD_CameraShutterButtonIsSupported, camera.shutterbutton_is_supported) |
            sync.name(CAMFIELD_CameraShutterButton, camera.shutterbutton_state, ShutterButton_from_string,
                      SHUTTERBUTTON_Count))
            mask |= CAMERAUPDATEFLAG_ShutterButton;
        if (sync.flag(CAMFIELD_CameraPowerZoomIsSupported, camera.powerzoom_is_supported) |
            sync.s32_(CAMFIELD_CameraPowerZoomPosition, camera.powerzoom_position) |
            sync.s32_(CAMFIELD_CameraPowerZoomTarget, camera.powerzoom_target))
            mask |= CAMERAUPDATEFLAG_PowerZoom;
        if (sync.flag(CAMFIELD_CameraLiveviewIsSupported, camera.liveview_is_supported) |
            sync.flag(CAMFIELD_CameraLiveviewZoomIsSupported, camera.liveview_is_zoom_supported) |
            sync.flag(CAMFIELD_CameraLiveviewDOFIsSupported, camera.liveview_is_dof_supported) |
            sync.flag(CAMFIELD_CameraLiveviewFocusIsSupported, camera.liveview_is_focus_supported) |
            sync.flag(CAMFIELD_CameraLiveviewIsEnabled, camera.liveview_is_enabled) |
            sync.flag(CAMFIELD_CameraLiveviewZoomIsEnabled, camera.liveview_is_zoom_enabled) |
            sync.flag(CAMFIELD_CameraLiveviewDOFIsEnabled, camera.liveview_is_dof_enabled) |
            sync.u32_(CAMFIELD_CameraLiveviewNumFrames, camera.liveview_num_frames) |
            sync.u32_(CAMFIELD_CameraLiveviewFPS, camera.liveview_fps) |
            sync.u32_(CAMFIELD_CameraLiveviewVideoFPS, camera.liveview_videofps) |
            sync.u32_(CAMFIELD_CameraLiveviewSensorWidth, camera.liveview_sensor_width) |
            sync.u32_(CAMFIELD_CameraLiveviewSensorHeight, camera.liveview_sensor_height) |
            sync.rect(CAMFIELD_CameraLiveviewSensorRegionLeft, CAMFIELD_CameraLiveviewSensorRegionBottom,
                      CAMFIELD_CameraLiveviewSensorRegionRight, CAMFIELD_CameraLiveviewSensorRegionTop,
                      camera.liveview_sensor_region) |
            sync.rect(CAMFIELD_CameraLiveviewAFRegionLeft, CAMFIELD_CameraLiveviewAFRegionBottom,
                      CAMFIELD_CameraLiveviewAFRegionRight, CAMFIELD_CameraLiveviewAFRegionTop,
                      camera.liveview_af_region))
            mask |= CAMERAUPDATEFLAG_Liveview;
        // The power source and level only together.
        string_t source{};
        s32 level = 0;
        // One without the other is ignored, so a new level is never stored beside the power source
        // of an earlier report.
        if (msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraPowersource, source) &&
            msgdata_find_s32(data, nullptr, CAMFIELD_CameraBatterylevel, level)) {
            const PowerSource decoded = PowerSource_from_string(source);
            if (decoded != camera.powersource || level != camera.battery_level) {
                camera.powersource = decoded;
                camera.battery_level = level;
                mask |= CAMERAUPDATEFLAG_Battery;
            }
        }
        // The changed settings are only gathered here; they are written in the same transaction as
        // the camera, once its id is known.
        sync_properties(schema, camera.id, data, values, ranges, kept);
        if (values) mask |= CAMERAUPDATEFLAG_PropertyValue;
        if (ranges) mask |= CAMERAUPDATEFLAG_PropertyRange;
    }

    // A camera that is gone is no node's.
    if (!camerastatus_is_present(camera.status) && camera.node_id.isValid()) {
        // Tested after the status was read, so the report that makes a camera absent also takes it
        // off its node, and the change of node then brings the announcement and the photo update
        // below.
        camera.node_id = NodeId();
        nodeChanged = true;
    }
    // Ends the work for a description that repeats what is stored. Without it each repeat would be
    // written and announced again.
    if (mask == 0 && !nodeChanged) return;
    QM_ASSERT_AS(string_not_empty(camera.uuid), "string_not_empty(cameraRecord.uuid)");
    QM_ASSERT_AS(camera.camera_model_id == model.id, "cameraRecord.camera_model_id == modelRecord.id");
    QM_ASSERT_AS(meta.camera_id == camera.id, "metadataRecord.camera_id == cameraRecord.id");

    // Asked for new cameras only and before the transaction begins; a camera that already has a
    // row is updated however full the catalogue is.
    if (!camera.id.isValid() && !may_add_camera(grid, sender, key)) return;
    // Noted before the write, since a new metadata row must be stored even when no metadata field
    // differed.
    const bool newMetadata = !meta.id.isValid();
    // Declared outside the block because the announcement and the photo moves need it after the
    // transaction has ended.
    CameraId id;
    {
        DbTransaction transaction = schema.beginTransaction();
        // A model is stored only with both names: a description naming one of them keeps the row's model.
        if ((mask & CAMERAUPDATEFLAG_Identity) && string_not_empty(model.make) &&
            string_not_empty(model.model))
            camera.camera_model_id = schema.insertCameraModel(transaction, model);
        // Reached with no valid model by a new camera whose description lacks the make or the
        // model. A known camera keeps the model id its row already had.
        if (!camera.camera_model_id.isValid()) {
            // Only a description that names the make and model can make a camera row.
            if (grid_may_warn(grid, sender, LOGCATEGORY_Camera, "GRID cameras without make and model"))
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                           "GRID camera without make and model not stored: %s", loggable(key).c_str());
            // Leaves before the commit, so nothing of this description is stored or announced.
            return;
        }
        // A known camera whose key, serial, model and node stay leaves their indexes alone.
        const bool stateOnly = camera.id.isValid() && !(mask & CAMERAUPDATEFLAG_Identity) && !nodeChanged;
        // Example: a known camera whose battery level goes from 80 to 79 has only the Battery bit
        // set and keeps its node, so the smaller updateCameraState is enough. A new serial number,
        // or a move to another node, goes through upsertCamera.
        id = stateOnly ? schema.updateCameraState(transaction, camera)
                       : schema.upsertCamera(transaction, camera);
        // The metadata and settings of a new camera were prepared before it had an id, so the id
        // is put in here, after the camera row and before theirs.
        meta.camera_id = id;
        // newMetadata brings in the case where only the default name was set, which leaves the
        // Metadata bit clear.
        if ((mask & CAMERAUPDATEFLAG_Metadata) || newMetadata) schema.upsertCameraMetadata(transaction, meta);
        for (CameraPropertyRecord& prop : kept) {
            prop.camera_id = id;
            schema.upsertCameraProperty(transaction, prop);
        }
        // Nothing is announced, and no photo moves, unless the rows were stored.
        if (!transaction.commit() || !id.isValid()) return;
    }

    // The camera thread writes a new camera's rows itself before it reports the camera, so its
    // identity and name never differ here: a camera that comes to a node (or leaves it) is announced
    // with them, or the other nodes, which may never have heard of it, could not store it.
    const u32 announced = nodeChanged ? mask | CAMERAUPDATEFLAG_Identity | CAMERAUPDATEFLAG_Metadata : mask;
    // Comes after the block so that the transaction is over and whoever reads the rows finds the
    // new ones. values and ranges go along unwidened: a change of node adds the identity and name
    // but no settings.
    gridtask_camera_updated(grid, id, announced, values, ranges, true);
    // The photos below follow the camera's node, so without a change of node there is nothing to
    // move.
    if (!nodeChanged) return;
    for (PhotoId photo : schema.findPhotoIdsByCameraIdLocation(id, PHOTOLOCATION_Camera)) {
        // One transaction for each photo: if one fails, that photo keeps its old node and is not
        // reported, while the others still move. For a camera that is gone node_id is invalid by
        // now, so its photos lose their node as well.
        DbTransaction move = schema.beginTransaction();
        schema.updatePhotoNodeId(move, photo, camera.node_id);
        // The false means no broadcast for the photo, unlike the camera's own announcement above.
        if (move.commit()) gridtask_photo_updated(grid, photo, false);
    }
}

// Adds a photo's fields to a message the caller has begun, from the record it is given and without
// reading the database. Most fields are sent even when empty or zero; the ones after the first
// block are left out when they have nothing to say. False means that the builder refused a field
// and the message is incomplete.
bool grid_write_photo(grid_t&, msgbuilder_t& b, const PhotoRecord& p) {
    if (!msgbuilder_add_str(b, CAMFIELD_PhotoSelection, k_single) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoKey, p.uuid) ||
        !msgbuilder_add_str(b, CAMFIELD_CameraKey, p.owner) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoLocation, PhotoLocation_to_string(p.location)) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoOriginalName, p.original_name) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoOriginalPath, p.original_path) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoComputedName, p.computed_name) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoDateCaptured, p.date_captured) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoOrigin, p.origin) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoFormat, ImageFormat_to_string(p.format)) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoOrientation, Orientation_to_string(p.orientation)) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoAperture, p.aperture) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoShutterSpeed, p.shutter_speed) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoISO, p.iso) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoFocalLength, p.focal_length) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoWidth, p.width) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoHeight, p.height) ||
        !msgbuilder_add_u64(b, CAMFIELD_PhotoFilesize, p.num_bytes) ||
        !msgbuilder_add_bool(b, CAMFIELD_PhotoIsImage, p.is_image) ||
        !msgbuilder_add_bool(b, CAMFIELD_PhotoIsHidden, p.is_hidden) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoSequenceNum, p.sequence_num) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoBatchNum, p.batch_num) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoSessionNum, p.session_num) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoSessionName, p.session_name) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoStorageID, p.storage_id) ||
        !msgbuilder_add_str(b, CAMFIELD_PhotoPersistentID, p.persistent_id) ||
        !msgbuilder_add_u32(b, CAMFIELD_PhotoRating, u32(p.rating)))
        return false;
    // Sent only as true: a photo that was not scanned carries no such field, so its absence has to
    // be read as false.
    if (p.is_scanned && !msgbuilder_add_bool(b, CAMFIELD_PhotoIsScanned, true)) return false;
    // An empty name, filename or hash is left out, so a receiver sees a missing field and not an
    // empty text.
    if (string_not_empty(p.name) && !msgbuilder_add_str(b, CAMFIELD_PhotoName, p.name)) return false;
    if (string_not_empty(p.filename) && !msgbuilder_add_str(b, CAMFIELD_PhotoFilename, p.filename))
        return false;
    if (string_not_empty(p.hash) && !msgbuilder_add_str(b, CAMFIELD_PhotoHash, p.hash)) return false;
    // The text of the barcode decides for the whole group: without it the format and the location
    // are not sent, even if the record holds them.
    if (string_not_empty(p.barcode_info)) {
        const Rect2& r = p.barcode_location;
        if (!msgbuilder_add_str(b, CAMFIELD_PhotoBarcode, p.barcode_info) ||
            !msgbuilder_add_str(b, CAMFIELD_PhotoBarcodeFormat, p.barcode_format) ||
            !msgbuilder_add_f32(b, CAMFIELD_PhotoBarcodeLocationLeft, r.left()) ||
            !msgbuilder_add_f32(b, CAMFIELD_PhotoBarcodeLocationTop, r.top()) ||
            !msgbuilder_add_f32(b, CAMFIELD_PhotoBarcodeLocationRight, r.right()) ||
            !msgbuilder_add_f32(b, CAMFIELD_PhotoBarcodeLocationBottom, r.bottom()))
            return false;
    }
    // A status that was never set is left out rather than sent under a name.
    if (p.backup_status != PHOTO_BACKUPSTATUS_NotSet &&
        !msgbuilder_add_str(b, CAMFIELD_PhotoBackupStatus, BackupStatus_to_string(p.backup_status)))
        return false;
    return true;
}

} // namespace qm
