// The camera requests the server answers: one action per request over its selected cameras or
// photos. The request's task is held open by the handler itself (its first pending answer) and by one
// more answer for every device handed device work; the request is answered when the last comes in.
//
// One thread drives a camera at a time. Publishing a device runs its cycle, which may hand it to its
// download thread; so every handler runs all of one device's actions first and then publishes it
// once, and checks before each device's actions that the device is still the camera thread's.

#include "cameraserver_internal.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/cameracontext.h"
#include "qm/camera/photonaming.h"
#include "qm/cameraserver/cameralist.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpobject.h"

#include <cstring>
#include <unordered_map>

namespace qm {

namespace {

// Enable (Bool) of the live-view and video switches.
constexpr u16 FIELD_Enable = 2005;
// BulbTimer (S64) of Shoot.
constexpr u16 FIELD_BulbTimer = 2019;

struct Request {
    cameraserver_t& server;
    msgnode_t& node;
    const msg_t* msg;
    task_t<msg_t>* task;
    const msgdata_t* data;

    trmanager_t* manager() const { return server.manager; }
    u32 task_id() const { return task->mapping; }
    // One more answer awaited: the device is handed the task id next.
    void hand_over() const { task_incr(task); }
    void publish(const DeviceRef& device) const { cameraserver_update_device(server, node, device.get()); }
    void publish_if_available(const DeviceRef& device) const {
        if (trdevice_is_available(device.get())) {
            publish(device);
        }
    }
};

// A camera setting's type read by name; false for a missing or unknown name.
bool find_property_type(const msgdata_t* data, u8& type) {
    String text;
    if (!msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraPropertyType, text)) {
        return false;
    }
    const CameraPropertyType value = CameraPropertyType_from_string(text);
    if (!CameraPropertyType_is_valid(value)) {
        return false;
    }
    type = value;
    return true;
}

// Whether the camera thread may drive the device now. A device handed to a pool thread since it was
// selected is not touched: its part of the request fails.
bool still_available(const DeviceRef& device) {
    return trdevice_is_available(device.get());
}

// Runs `action` (mtp -> ok) on every available selected camera, each listed once, and then publishes
// it; sel+each.
template <typename Action> bool each_camera(const Request& r, bool publish, Action action) {
    CameraList cameras(r.manager());
    bool ok = cameras.select(r.msg, true);
    for (const DeviceRef& device : cameras.devices()) {
        if (!still_available(device)) {
            ok = false;
            continue;
        }
        ok = action(trdevice_mtp(device.get())) && ok;
        if (publish) {
            r.publish(device);
        }
    }
    return ok;
}

// Hands every available selected camera a task (mtp, task id -> started); ok is the selection's,
// false too when a camera was no longer available. With `startAllFirst` every camera's task starts
// before any camera's "sent PTP command" lines are written and its update is sent (a Shoot of a
// thousand cameras triggers them all within a few milliseconds); the lines and updates then follow
// in the same order.
template <typename Action>
bool each_camera_task(const Request& r, Action action, bool startAllFirst = false) {
    CameraList cameras(r.manager());
    bool ok = cameras.select(r.msg, true);
    // A thousand devices' records do not stay in the caches: the next two are fetched ahead.
    const std::vector<DeviceRef>& devices = cameras.devices();
    for (size_t i = 0; i < devices.size() && i < 2; ++i) {
        trdevice_prefetch(devices[i].get());
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceRef& device = devices[i];
        if (i + 2 < devices.size()) {
            trdevice_prefetch(devices[i + 2].get());
        }
        if (i + 1 < devices.size()) {
            trdevice_prefetch_session(devices[i + 1].get());
        }
        if (!still_available(device)) {
            ok = false;
            continue;
        }
        r.hand_over();
        mtpdevice_t& mtp = trdevice_mtp(device.get());
        mtp.defer_command_log = startAllFirst;
        // A refused task ends at once as failed in the device's finished list, settled by the update.
        action(mtp, r.task_id());
        mtp.defer_command_log = false;
        if (!startAllFirst) r.publish(device);
    }
    if (!startAllFirst) return ok;
    for (const DeviceRef& device : cameras.devices()) {
        if (still_available(device)) {
            mtp_device_write_deferred_log(trdevice_mtp(device.get()));
            r.publish(device);
        }
    }
    return ok;
}

// The selected photos of one device, in selection order.
struct devicephotos_t {
    DeviceRef device;
    std::vector<ObjectRef> objects;
};

// The selection's photos grouped by device, the devices in the order of their first photo.
std::vector<devicephotos_t> photos_by_device(const PhotoList& photos) {
    std::vector<devicephotos_t> groups;
    std::unordered_map<const trdeviceimpl_t*, size_t> group_of;
    for (const photoentry_t& entry : photos.photos()) {
        const auto [found, added] = group_of.try_emplace(entry.device.get().impl, groups.size());
        if (added) groups.push_back(devicephotos_t{entry.device, {}});
        groups[found->second].objects.push_back(entry.object);
    }
    return groups;
}

template <typename Fn> void for_each_available(trmanager_t* manager, Fn fn) {
    std::vector<DeviceRef> devices;
    cameraserver_list_devices(manager, devices);
    for (const DeviceRef& device : devices) {
        if (trdevice_is_available(device.get())) {
            fn(device);
        }
    }
}

bool set_options(const Request& r) {
    if (!r.data) {
        return false;
    }
    CameraContext context;
    const bool auto_connect = context.getAutoConnect();
    const bool auto_sync = context.getAutoSynchroniseTime();
    if (!context.setOptions(r.data)) {
        return true;
    }
    if (!auto_connect && context.getAutoConnect()) {
        for_each_available(r.manager(),
                           [](const DeviceRef& device) { mtp_device_connect(trdevice_mtp(device.get())); });
    }
    if (!auto_sync && context.getAutoSynchroniseTime()) {
        for_each_available(r.manager(), [](const DeviceRef& device) {
            mtp_device_write_clock(trdevice_mtp(device.get()), 0, TimeUnit::Milliseconds);
        });
    }
    return true;
}

bool set_batch_num(const Request& r) {
    u32 value = 0;
    if (!msgdata_find_u32(r.data, nullptr, CAMFIELD_PhotoBatchNum, value)) {
        return false;
    }
    CameraContext().setBatchNum(s32(value));
    std::vector<DeviceRef> devices;
    cameraserver_list_devices(r.manager(), devices);
    for (const DeviceRef& device : devices) {
        if (value != 0) {
            trdevice_set_batch_num(device.get(), value);
        }
        r.publish_if_available(device);
    }
    return true;
}

bool rename_photo(const Request& r) {
    String name;
    if (!msgdata_find_str_ref(r.data, nullptr, CAMFIELD_PhotoComputedName, name)) {
        return false;
    }
    // The file's name and path after the grid moved a saved photo's file: without them a reshoot
    // would replace, or delete, whatever lies at the old path by then.
    String file_name;
    String file_path;
    const bool moved = msgdata_find_str_ref(r.data, nullptr, CAMFIELD_PhotoName, file_name) &&
                       msgdata_find_str_ref(r.data, nullptr, CAMFIELD_PhotoFilename, file_path) &&
                       string_not_empty(file_name) && string_not_empty(file_path);
    PhotoList photos(r.manager());
    bool ok = photos.select(r.msg, false);
    String folder;
    CameraContext().getDownloadPath(folder);
    for (const photoentry_t& entry : photos.photos()) {
        // A download thread may be saving the photo under its name right now: not renamed then.
        mtpobject_t* object = trobject_object(entry.object.get());
        if (!object || !trdevice_is_available(entry.device.get())) {
            ok = false;
            continue;
        }
        // A name that every save would refuse would keep the photo from ever being saved.
        if (!camera_photo_name_is_usable(name, mtpobject_photo(*object).extension, folder)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "refused photo name: \"%s\" for photo: %s",
                       loggable(name).c_str(), loggable(mtpobject_photo(*object).key).c_str());
            ok = false;
            continue;
        }
        photo_t& photo = mtpobject_photo(*object);
        string_copy(photo.computed_name, name);
        // Only a saved photo's file was moved; one still on its way is named when it is saved.
        if (moved && object->is_saved) {
            string_copy(photo.name, file_name);
            filepath_set(photo.filename, file_path);
        }
    }
    return ok;
}

bool detect_cameras(const Request& r) {
    if (!trmanager_detect(r.manager())) {
        return false;
    }
    for_each_available(r.manager(), [&](const DeviceRef& device) {
        cameraserver_send_camera(r.server, r.node, device.get(), CAMERAUPDATEFLAG_RecordGroups,
                                 CAMERASERVER_ALL_PROPERTIES, CAMERASERVER_ALL_PROPERTIES);
    });
    return true;
}

// Disconnect and SetShutterButton: queued on every selected camera, also one in a pool thread.
template <typename Action> bool each_device_urgent(const Request& r, Action action) {
    CameraList cameras(r.manager());
    const bool ok = cameras.select(r.msg, false);
    for (const DeviceRef& device : cameras.devices()) {
        r.hand_over();
        action(device, r.task_id());
        r.publish_if_available(device);
    }
    return ok;
}

bool shoot(const Request& r) {
    s64 bulb_ms = -1;
    String origin;
    if (r.data) {
        if (msgdata_find(r.data, nullptr, FIELD_BulbTimer) &&
            !msgdata_find_s64(r.data, nullptr, FIELD_BulbTimer, bulb_ms)) {
            return false;
        }
        if (msgdata_find(r.data, nullptr, CAMFIELD_PhotoOrigin) &&
            !msgdata_find_str_ref(r.data, nullptr, CAMFIELD_PhotoOrigin, origin)) {
            return false;
        }
    }
    return each_camera_task(
        r,
        [&](mtpdevice_t& mtp, u32 id) {
            if (mtp.camera.bulb.is_enabled && bulb_ms >= 0) {
                mtp_device_bulb(mtp, origin, bulb_ms, TimeUnit::Milliseconds, s32(id));
            } else {
                mtp_device_capture(mtp, origin, s32(id));
            }
        },
        true);
}

// Download and Reshoot: photos of any device, each a task.
bool download(const Request& r) {
    PhotoList photos(r.manager());
    const bool ok = photos.select(r.msg, false);
    for (const devicephotos_t& group : photos_by_device(photos)) {
        // A device in a pool thread keeps the downloads queued until it is back.
        for (const ObjectRef& object : group.objects) {
            r.hand_over();
            trdevice_download_object(group.device.get(), object.get(), r.task_id());
        }
        r.publish_if_available(group.device);
    }
    return ok;
}

// Runs `action` (mtp, photo object -> ok) on every selected photo, all of one device's photos before
// that device is published once; sel+each. A device handed to a pool thread is not touched from here:
// its photos fail.
template <typename Action> bool each_photo(const Request& r, bool available_only, Action action) {
    PhotoList photos(r.manager());
    bool ok = photos.select(r.msg, available_only);
    for (const devicephotos_t& group : photos_by_device(photos)) {
        if (!still_available(group.device)) {
            ok = false;
            continue;
        }
        mtpdevice_t& mtp = trdevice_mtp(group.device.get());
        for (const ObjectRef& object : group.objects) {
            ok = action(mtp, trobject_object(object.get())) && ok;
        }
        r.publish(group.device);
    }
    return ok;
}

bool reshoot(const Request& r) {
    // Each photo a task; a refused one ends as failed in the device's finished list.
    return each_photo(r, false, [&](mtpdevice_t& mtp, mtpobject_t* object) {
        r.hand_over();
        mtp_device_reshoot(mtp, object, s32(r.task_id()));
        return true;
    });
}

bool delete_photos(const Request& r) {
    return each_photo(
        r, true, [](mtpdevice_t& mtp, mtpobject_t* object) { return mtp_device_delete_object(mtp, object); });
}

bool engage_latch(const Request& r) {
    s32 index = 0;
    if (!msgdata_find_s32(r.data, nullptr, CAMFIELD_CameraLatchIndex, index)) {
        return false;
    }
    if (!TransportContext().engageLatch(index)) {
        return false;
    }
    CameraList cameras(r.manager());
    bool ok = cameras.select(r.msg, true);
    for (const DeviceRef& device : cameras.devices()) {
        ok = trdevice_trigger_latched(device.get(), r.manager(), index) && ok;
    }
    return ok;
}

bool engage_trigger(const Request& r) {
    CameraList cameras(r.manager());
    bool ok = cameras.select(r.msg, true);
    TransportContext transport;
    for (const DeviceRef& device : cameras.devices()) {
        const s32 index = trdevice_trigger_index(device.get());
        if (index < 0) {
            continue;
        }
        ok = transport.engageLatch(index) && trdevice_trigger_latched(device.get(), r.manager(), index) && ok;
    }
    return ok;
}

template <typename Latch> bool latch_request(const Request& r, Latch latch) {
    s32 index = 0;
    if (!msgdata_find_s32(r.data, nullptr, CAMFIELD_CameraLatchIndex, index)) {
        return false;
    }
    TransportContext transport;
    return latch(transport, index);
}

bool liveview_fps(const Request& r) {
    s32 fps = -1;
    s32 video_fps = -1;
    const msgdata_t* at = nullptr;
    if ((at = msgdata_find(r.data, nullptr, CAMFIELD_CameraLiveviewFPS)) && !msgdata_to_s32(at, fps)) {
        return false;
    }
    if ((at = msgdata_find(r.data, nullptr, CAMFIELD_CameraLiveviewVideoFPS)) &&
        !msgdata_to_s32(at, video_fps)) {
        return false;
    }
    if (fps == -1 && video_fps == -1) {
        return false;
    }
    return each_camera(r, true, [&](mtpdevice_t& mtp) {
        camera_set_liveview_fps(mtp, fps, video_fps);
        return true;
    });
}

} // namespace

bool cameraserver_dispatch(cameraserver_t& obj, msgnode_t& node, const msg_t* msg, task_t<msg_t>* task) {
    const Request r{obj, node, msg, task, msg_data(msg)};
    if (!obj.manager) {
        return false;
    }
    // Fields read before any device is touched: a bad one fails the request at once.
    bool enable = false;
    s32 x = 0;
    s32 y = 0;
    s64 offset = 0;
    s32 value = 0;
    u8 type = 0;
    String text;
    switch (msg_id(msg)) {
    case CAMMSG_SetOptions:
        return set_options(r);
    case CAMMSG_SetSequenceNum: {
        u32 n = 0;
        if (!msgdata_find_u32(r.data, nullptr, CAMFIELD_PhotoSequenceNum, n)) {
            return false;
        }
        CameraContext().setSequenceNum(s32(n));
        return true;
    }
    case CAMMSG_SetBatchNum:
        return set_batch_num(r);
    case CAMMSG_RenamePhoto:
        return rename_photo(r);
    case CAMMSG_DetectCameras:
        return detect_cameras(r);
    case CAMMSG_Connect:
        return each_camera(r, true, [](mtpdevice_t& mtp) { return mtp_device_connect(mtp); });
    case CAMMSG_Disconnect:
        return each_device_urgent(
            r, [](const DeviceRef& device, u32 id) { trdevice_disconnect(device.get(), id); });
    case CAMMSG_Shoot:
        return shoot(r);
    case CAMMSG_Autofocus:
        return each_camera_task(r, [](mtpdevice_t& mtp, u32 id) { mtp_device_autofocus(mtp, s32(id)); });
    case CAMMSG_Identify:
        return each_camera_task(r, [](mtpdevice_t& mtp, u32 id) { mtp_device_identify(mtp, s32(id)); });
    case CAMMSG_LiveviewFocus: {
        if (!msgdata_find_str_ref(r.data, nullptr, CAMFIELD_CameraLiveviewFocusStep, text)) {
            return false;
        }
        const FocusStep step = FocusStep_from_string(text);
        if (step >= FOCUSSTEP_Count) {
            return false;
        }
        return each_camera(r, true,
                           [&](mtpdevice_t& mtp) { return mtp_device_move_liveview_focus(mtp, step); });
    }
    case CAMMSG_LiveviewPosition:
        if (!msgdata_find_s32(r.data, nullptr, CAMFIELD_CameraLiveviewPositionX, x) ||
            !msgdata_find_s32(r.data, nullptr, CAMFIELD_CameraLiveviewPositionY, y)) {
            return false;
        }
        return each_camera(r, true,
                           [&](mtpdevice_t& mtp) { return mtp_device_set_liveview_position(mtp, x, y); });
    case CAMMSG_EnableLiveview:
    case CAMMSG_EnableLiveviewZoom:
    case CAMMSG_EnableLiveviewDOF:
    case CAMMSG_EnableVideo: {
        if (!msgdata_find_bool(r.data, nullptr, FIELD_Enable, enable)) {
            return false;
        }
        switch (msg_id(msg)) {
        case CAMMSG_EnableLiveview:
            return each_camera(r, true,
                               [&](mtpdevice_t& mtp) { return mtp_device_enable_liveview(mtp, enable); });
        case CAMMSG_EnableLiveviewZoom:
            return each_camera(
                r, true, [&](mtpdevice_t& mtp) { return mtp_device_enable_liveview_zoom(mtp, enable); });
        case CAMMSG_EnableLiveviewDOF:
            return each_camera(r, true,
                               [&](mtpdevice_t& mtp) { return mtp_device_enable_liveview_dof(mtp, enable); });
        default:
            return each_camera_task(
                r, [&](mtpdevice_t& mtp, u32 id) { mtp_device_enable_video(mtp, enable, s32(id)); });
        }
    }
    case CAMMSG_SetProperty:
        if (!find_property_type(r.data, type) ||
            !msgdata_find_str_ref(r.data, nullptr, CAMFIELD_CameraPropertyValue, text)) {
            return false;
        }
        return each_camera(r, true,
                           [&](mtpdevice_t& mtp) { return mtp_device_set_property_text(mtp, type, text); });
    case CAMMSG_IncrementProperty:
        if (!find_property_type(r.data, type) ||
            !msgdata_find_s32(r.data, nullptr, CAMFIELD_CameraPropertyStep, value)) {
            return false;
        }
        return each_camera(r, true,
                           [&](mtpdevice_t& mtp) { return mtp_device_step_property(mtp, type, value); });
    case CAMMSG_Download:
        return download(r);
    case CAMMSG_Reshoot:
        return reshoot(r);
    case CAMMSG_Delete:
        return delete_photos(r);
    case CAMMSG_Format:
        return each_camera(r, true, [](mtpdevice_t& mtp) { return mtp_device_format_cards(mtp); });
    case CAMMSG_SyncClocks:
        if (!msgdata_find_s64(r.data, nullptr, CAMFIELD_CameraDateTimeOffset, offset)) {
            return false;
        }
        return each_camera(r, true, [&](mtpdevice_t& mtp) {
            return mtp_device_write_clock(mtp, offset, TimeUnit::Milliseconds);
        });
    case CAMMSG_CheckClocks:
        return each_camera(r, true, [](mtpdevice_t& mtp) { return mtp_device_read_clock(mtp); });
    case CAMMSG_LiveviewFPS:
        return liveview_fps(r);
    case CAMMSG_SetShutterButton: {
        if (!msgdata_find_str_ref(r.data, nullptr, CAMFIELD_CameraShutterButton, text)) {
            return false;
        }
        const ShutterButton state = ShutterButton_from_string(text);
        if (!ShutterButton_is_valid(state)) {
            return false;
        }
        return each_device_urgent(r, [&](const DeviceRef& device, u32 id) {
            trdevice_set_shutter_button(device.get(), id, u8(state));
        });
    }
    case CAMMSG_CleanNode:
        trmanager_clean_objects(obj.manager);
        for_each_available(obj.manager, [&](const DeviceRef& device) { r.publish(device); });
        return true;
    case CAMMSG_PowerZoomPosition:
        if (!msgdata_find_s32(r.data, nullptr, CAMFIELD_CameraPowerZoomPosition, value)) {
            return false;
        }
        return each_camera_task(
            r, [&](mtpdevice_t& mtp, u32 id) { mtp_device_powerzoom_to(mtp, value, s32(id)); });
    case CAMMSG_PowerZoomDirection: {
        if (!msgdata_find_str_ref(r.data, nullptr, CAMFIELD_CameraPowerZoomDirection, text)) {
            return false;
        }
        const ZoomStep step = ZoomStep_from_string(text);
        if (step >= ZOOMSTEP_Count) {
            return false;
        }
        return each_camera(r, true,
                           [&](mtpdevice_t& mtp) { return mtp_device_powerzoom_direction(mtp, u8(step)); });
    }
    case CAMMSG_PowerZoomStop:
        return each_camera(r, true, [](mtpdevice_t& mtp) { return mtp_device_powerzoom_stop(mtp); });
    case CAMMSG_EngageLatch:
        return engage_latch(r);
    case CAMMSG_ReleaseLatch:
        return latch_request(r, [](TransportContext& t, s32 index) { return t.releaseLatch(index); });
    case CAMMSG_CancelLatch:
        return latch_request(r, [](TransportContext& t, s32 index) { return t.cancelLatch(index); });
    case CAMMSG_EngageTrigger:
        return engage_trigger(r);
    case CAMMSG_ReleaseTrigger:
        if (!msgdata_find_s32(r.data, nullptr, CAMFIELD_CameraTriggerInterval, value)) {
            return false;
        }
        // The release's own result: a refused interval releases nothing and fails the request.
        return TransportContext().releaseAllLatches(value);
    case CAMMSG_CancelTrigger:
        TransportContext().cancelAllLatches();
        return true;
    case CAMMSG_ImportPhotos:
        return each_camera(r, true, [](mtpdevice_t& mtp) {
            mtp_device_request_import(mtp);
            return true;
        });
    default:
        QM_ASSERT_AS(false, "camera request served by the camera server");
        return false;
    }
}

void cameraserver_handle_request(msgnode_t& node, const msg_t* msg, void* userctx) {
    auto* server = static_cast<cameraserver_t*>(userctx);
    QM_ASSERT_AS(server != nullptr, "server != nullptr");
    if (!msg || !server) {
        return;
    }
    if (msg_type(msg) != MSGTYPE_Request) {
        QM_ASSERT_AS(false, "msg_type(msg) == MSGTYPE_Request");
        msg_send_nack(node, msg);
        return;
    }
    if (log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Camera))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "camera request: %s", msg_id_name(msg_id(msg)).cstr);
    task_t<msg_t>* task = tasktracker_new(server->tasks);
    if (!task) {
        // Nobody may wait for ever: a request that cannot be tracked is refused at once.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "camera request refused, no memory for its task: %s",
                   msg_id_name(msg_id(msg)).cstr);
        msgnode_send_nack(node, msg, nullptr);
        return;
    }
    std::memcpy(task_obj(task), msg, sizeof(msg_t));
    const bool ok = cameraserver_dispatch(*server, node, msg, task);
    cameraserver_finish(*server, node, task, ok);
}

} // namespace qm
