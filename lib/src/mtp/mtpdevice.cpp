// The PTP device's life cycle: init, hook reset, open with identification and the catalogue rows,
// DeviceInfo queries, connect, the update cycle, card counting, close and loss.

#include "qm/mtp/mtpdevice.h"

#include "mtpdevice_internal.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/utf8.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "qm/mtp/sony/mtpsony.h"
#include "qm/mtp/sony/mtpumc.h"
#include "qm/mtp/fujifilm/mtpfujifilm.h"
#include "qm/mtp/sigma/mtpsigma.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpidentify.h"
#include "qm/mtp/mtpmodels.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/schema/schema_context.h"

namespace qm {

namespace {

constexpr u16 OP_GetDeviceInfo = 0x1001;
constexpr u16 OP_GetObjectPropsSupported = 0x9801;
constexpr u16 PROP_ImageSize = 0x5003;

// Status, counters and capability bits published after a DeviceInfo query.
constexpr u32 UPDATE_AfterDeviceInfo = 0xC3FFE8;
constexpr u32 REQUEST_AfterDeviceInfo = 0x201C0;
// One bit per camera property type, starting at bit 0: a count of 4 would give 0xF. The shift is
// done in 32 bits, so the count has to stay below 32.
constexpr u32 ALL_PROPERTIES = (1u << CAMERA_NUM_PROPERTIES) - 1;

// Most frames per second the live view and video timers run at; the timer never drops below 1 ms.
constexpr u32 MAX_FRAME_RATE = 1000;

// The map owns its entries through raw pointers, so each is freed and deleted before the map is
// cleared. Pointers obtained earlier from the map dangle afterwards, and the counter advances with
// each such release.
void free_properties(mtpdevice_t& device) {
    for (auto& [code, prop] : device.properties) {
        mtpprop_free(*prop);
        delete prop;
    }
    device.properties.clear();
    ++device.property_entries_made;
}

// Logs and raises the update flag when at least one of the three modes was on, so clearing an idle
// camera reports no change.
void clear_liveview(mtpdevice_t& device) {
    cameraliveview_t& lv = device.camera.liveview;
    if (lv.is_enabled || lv.zoom_is_enabled || lv.dof_is_enabled) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] liveview status changed: %s",
                   mtp_device_name(device), "disabled");
        // The frame count restarts when live view itself was running, not when just a leftover
        // zoom or depth-of-field flag is being cleared.
        if (lv.is_enabled) {
            lv.num_frames = 0;
        }
        lv.is_enabled = false;
        lv.zoom_is_enabled = false;
        lv.dof_is_enabled = false;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Liveview);
    }
}

// The transient camera state that a reset and a disconnect both clear. The power is unknown until
// the camera reports it: an empty battery is never assumed.
void clear_camera_state(mtpdevice_t& device) {
    camera_t& cam = device.camera;
    camera_set_battery(device, POWERSOURCE_Unknown, 0);
    cam.bulb.is_enabled = false;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Bulb);
    clear_liveview(device);
    // Support bits go together with the state here. After a DeviceInfo query
    // mtp_device_derive_capabilities sets them again from the hooks and the property mapping.
    cam.video.is_supported = false;
    cam.video.is_enabled = false;
    cam.video.elapsed_time = 0;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Video);
    cam.mirror_lockup.is_supported = false;
    cam.mirror_lockup.is_enabled = false;
    cam.mirror_lockup.is_mirror_up = false;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_MirrorLockup);
}

} // namespace

// Turns support bits on from the installed hooks and never turns one off, so it has to run after
// the protocol setup has filled the hook table.
void mtp_device_derive_capabilities(mtpdevice_t& device) {
    const mtpdevicehooks_t& h = device.hooks;
    camera_t& cam = device.camera;
    // Bulb needs both hooks, since an exposure that can be started must also be ended by the bulb
    // timer or on close.
    if (h.start_bulb && h.end_bulb) cam.bulb.is_supported = true;
    if (h.autofocus) cam.autofocus.is_supported = true;
    if (h.enable_liveview) cam.liveview.is_supported = true;
    if (h.enable_liveview_zoom) cam.liveview.zoom_is_supported = true;
    if (h.enable_liveview_dof) cam.liveview.dof_is_supported = true;
    if (h.move_liveview_focus) cam.liveview.focus_is_supported = true;
    if (h.enable_video) cam.video.is_supported = true;
    if (h.set_shutter_button) cam.shutterbutton.is_supported = true;
    if (h.powerzoom_to || h.powerzoom_move) cam.powerzoom.is_supported = true;
    // Mirror lockup has no hook to test; it counts as supported once a primary property code is
    // mapped for it.
    if (device.camera_properties[CAMERAPROPERTYTYPE_MirrorLockup].primary != MTPPROPERTYCODE_None) {
        cam.mirror_lockup.is_supported = true;
    }
}

namespace {

// Whether the DeviceInfo serial number in the payload is empty once trimmed (before the parser
// normalised an empty text to "0").
bool serial_is_missing(const mtpdeviceinfo_t& info, const mtpbuffer_t& buffer) {
    // The serial is read a second time from the raw payload, so the buffer must still hold the
    // DeviceInfo response. Reading moves this local offset and leaves the recorded start
    // untouched.
    u64 offset = info.serial_start;
    string_t serial;
    string_init(serial);
    const bool read = mtpbuffer_read_string(buffer, offset, serial);
    string_trim(serial, utf8_is_space);
    // A failed read counts as missing, the same as a text of nothing but white space.
    const bool missing = !read || string_is_empty(serial);
    string_term(serial);
    return missing;
}

// Inserts the model, the camera and its metadata in one transaction, then reads the model row back
// for the sensor size. Returns false without a database connection, on an invalid id or on a
// failed commit, and mtp_device_open then gives up on the camera.
bool write_catalogue(mtpdevice_t& device) {
    SchemaContext schema;
    if (!schema.isOpen()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to write camera to database: %s",
                   mtp_device_name(device), "no database connection");
        return false;
    }
    CameraModelId model_id;
    {
        // The inner block ends the transaction's lifetime before the model row is read below.
        DbTransaction transaction = schema.beginTransaction();
        // The order follows the ids: the camera row needs the model id and the metadata row needs
        // the camera id.
        model_id = schema.insertCameraModel(transaction, device.camera.make, device.camera.model);
        const CameraId camera_id =
            schema.insertOrIgnoreCamera(transaction, model_id, device.camera.key, device.camera.serial);
        const CameraMetadataId metadata_id =
            schema.insertOrIgnoreCameraMetadata(transaction, camera_id, device.camera.model);
        QM_ASSERT_AS(metadata_id.isValid(), "metadataId.isValid()");
        // The commit stands last in the condition, so it is not attempted when one of the three
        // ids is invalid.
        if (!model_id.isValid() || !camera_id.isValid() || !metadata_id.isValid() || !transaction.commit()) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to write camera to database: %s",
                       mtp_device_name(device), device.camera.key.cstr);
            return false;
        }
    }
    const CameraModelRecord row = schema.getCameraModel(model_id);
    // A row with either dimension at zero leaves the device's current sensor size alone.
    if (row.id.isValid() && row.sensor_width > 0 && row.sensor_height > 0) {
        device.sensor_width = row.sensor_width;
        device.sensor_height = row.sensor_height;
    }
    return true;
}

// Runs the image hook and logs how long it took. The hook is not tested here, so the caller must
// have checked that it is set.
void fetch_liveview_image(mtpdevice_t& device) {
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    device.hooks.get_liveview_image(device);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] liveview download: %.2f ms",
               mtp_device_name(device), double(timer_elapsed_float(watch, TimeUnit::Milliseconds)));
}

// The frame timer of a rate: 1000 / rate ms, the rate held within 1..MAX_FRAME_RATE.
s64 frame_interval_ms(u32 rate) {
    // A rate of 30 gives 1000 / 30 = 33 ms, and 5000 is held at 1000 and gives 1 ms. A rate of 0
    // returns 0, which the update cycle takes as "fetch no frames".
    const u32 fps = rate > MAX_FRAME_RATE ? MAX_FRAME_RATE : rate;
    return fps == 0 ? 0 : s64(1000 / fps);
}

// Brings each kind of pending work to an end so that none outlives the connection. With lost set,
// the camera hooks called directly here are skipped and just the local state, timers and tasks are
// wound up.
void end_pending_work(mtpdevice_t& device, bool lost) {
    camera_t& cam = device.camera;
    // Downloads are finished before the close hook runs.
    mtp_device_finish_downloads(device, lost);
    if (!lost && device.hooks.close) {
        device.hooks.close(device);
    }
    if (cam.capture.is_pending) {
        mtp_device_capture_finished(device, false);
    }
    if (cam.autofocus.is_pending) {
        cam.autofocus.is_pending = false;
        cam.autofocus.is_focused = false;
        cam.num_autofocus += 1;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Autofocus);
        timer_stop(device.autofocus_timer);
        mtp_device_end_task(device, false);
    }
    if (cam.bulb.is_pending) {
        // The flag and the timer go first, so the exposure no longer counts as pending while the
        // hook that ends it runs.
        cam.bulb.is_pending = false;
        timer_stop(device.bulb_timer);
        if (!lost && device.hooks.end_bulb) {
            device.hooks.end_bulb(device);
        }
        mtp_device_end_task(device, false);
    }
    if (cam.video.is_pending) {
        timer_stop(device.video_elapsed);
        cam.video.is_enabled = false;
        cam.video.is_pending = false;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Video);
        mtp_device_end_task(device, false);
    }
    if (cam.powerzoom.is_pending) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] powerzoom finished", mtp_device_name(device));
        cam.powerzoom.is_pending = false;
        cam.powerzoom.target = -1;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_PowerZoom);
        mtp_device_end_task(device, false);
    }
    if (!lost) {
        // mtp_device_is_usable is false while a task is pending, so these switches come after the
        // blocks that end tasks. It is asked again before each hook because the previous one may
        // have run into communication trouble. Depth of field is switched off before live view
        // itself.
        if (mtp_device_is_usable(device) && device.hooks.enable_liveview_dof) {
            device.hooks.enable_liveview_dof(device, false);
        }
        // The wish for live view is dropped when the hook reports success; a refusal leaves
        // liveview_wanted set.
        if (mtp_device_is_usable(device) && device.hooks.enable_liveview &&
            device.hooks.enable_liveview(device, false)) {
            device.liveview_wanted = false;
        }
        if (mtp_device_is_usable(device) && cam.video.is_enabled && cam.video.is_supported &&
            device.hooks.enable_video && device.hooks.enable_video(device, false)) {
            cam.video.is_enabled = false;
            cam.video.is_pending = false;
            cam.video.elapsed_time = 0;
            camera_set_update_flags(device, CAMERAUPDATEFLAG_Video);
        }
    }
    // Cleared last, so the device still counts as open while the hooks above run.
    device.is_open = false;
}

} // namespace

// ---- life cycle ----

void mtp_device_init(mtpdevice_t& device) {
    camera_init(device.camera);
    device.update_flags = 0;
    device.user_data = nullptr;
    device.command_fn = nullptr;
    device.read_fn = nullptr;
    device.write_fn = nullptr;
    device.has_events_fn = nullptr;
    device.pop_event_fn = nullptr;
    device.notify_owner = nullptr;
    device.is_open = false;
    device.refresh_requested = false;
    device.import_requested = false;
    device.relink_pending = false;
    device.import_pending = false;
    device.listing_card = false;
    device.card_unlisted = false;
    device.serial_missing = false;
    mtpdeviceinfo_init(device.device_info);
    // The strings must be initialised before mtp_device_reset_hooks at the end of this function,
    // which clears task_name and saved_drive_mode.
    string_init(device.task_name);
    string_init(device.saved_drive_mode);
    array_init(device.refresh_codes);
    array_init(device.events);
    array_init(device.objects_list);
    array_init(device.changed_objects);
    array_init(device.completed_tasks);
    array_init(device.pending_downloads);
    array_init(device.card_objects);
    device.held_object = nullptr;
    mtpbuffer_init(device.held_bytes);
    timer_init(device.retry_timer);
    device.retry_interval_s = 10;
    device.relink_photo_ids.clear();
    device.nikon = mtpnikon_t{};
    mtpcanon_init(device.canon);
    mtpsony_init(device.sony);
    mtpumc_init(device.umc);
    mtpfujifilm_init(device.fujifilm);
    mtpsigma_init(device.sigma);
    timer_t* timers[] = {
        &device.poll_timer,           &device.battery_timer,      &device.liveview_status_timer,
        &device.liveview_image_timer, &device.video_status_timer, &device.bulb_timer,
        &device.autofocus_timer,      &device.video_elapsed};
    for (timer_t* timer : timers) {
        timer_init(*timer);
    }
    for (u32 t = 0; t < CAMERA_NUM_PROPERTIES; ++t) {
        device.camera_properties[t].init();
        // Ties each MtpProperty to the camera's property slot of the same index. This comes after
        // camera_init has prepared the slots and before mtp_device_reset_hooks calls reset() on
        // the properties.
        device.camera_properties[t].setBase(device.camera.properties[t]);
    }
    mtp_device_reset_hooks(device);
}

void mtp_device_term(mtpdevice_t& device) {
    // The owner has to drain both lists first: mtp_device_reset_counters empties completed_tasks,
    // and mtp_device_disconnect finishes the queued downloads.
    QM_ASSERT_AS(array_is_empty(device.completed_tasks), "array_is_empty(obj.completed_tasks)");
    QM_ASSERT_AS(array_is_empty(device.pending_downloads), "array_is_empty(obj.pending_downloads)");
    free_properties(device);
    mtp_device_free_objects(device);
    for (MtpProperty& property : device.camera_properties) {
        property.term();
    }
    camera_free(device.camera);
    string_term(device.task_name);
    string_term(device.saved_drive_mode);
    array_term(device.refresh_codes);
    array_term(device.events);
    array_term(device.objects_list);
    array_term(device.changed_objects);
    array_term(device.completed_tasks);
    array_term(device.pending_downloads);
    array_term(device.card_objects);
    device.relink_photo_ids.clear();
    mtpdeviceinfo_free(device.device_info);
    mtpcanon_term(device.canon);
}

// Puts back everything that identification derives anew. It runs from mtp_device_init and again in
// the middle of each DeviceInfo query, also on an open device, so it leaves the transport
// callbacks, is_open and the property map alone.
void mtp_device_reset_hooks(mtpdevice_t& device) {
    mtpdevicehooks_reset(device.hooks);
    device.vendor = MTPDEVICE_VendorNone;
    device.model = MTPDEVICE_ModelNone;
    device.has_communication_issues = false;
    device.fast_poll = false;
    // Cleared here, before the protocol setup and the open hook run, so a value set by either
    // survives until mtp_device_open reads it.
    device.connect_after_open = false;
    // Zero differs from any positive interval, so the first poll after a reset stores and logs the
    // interval it works out.
    device.poll_interval_ms = 0;
    device.video_interval_ms = 1000;
    device.partial_transfer_size = 31457280;
    device.sensor_width = 0;
    device.sensor_height = 0;
    device.minor_errors = 0;
    device.fatal_errors = 0;
    device.zero_reads = 0;
    device.photos_since_last_capture = 0;
    device.task_id = 0;
    string_clear(device.task_name);
    device.task_pending = false;
    device.identify_pending = false;
    device.liveview_wanted = false;
    device.liveview_zoom_wanted = false;
    device.request_flags = 0;
    device.property_value_updates = 0;
    device.property_range_updates = 0;
    device.latch_index = -1;
    device.last_transaction_id = 0;
    device.storage_mode = MTPDEVICE_StorageNotSet;
    device.reshoot_object = nullptr;
    string_clear(device.saved_drive_mode);
    clear_camera_state(device);
    device.camera.shutterbutton.is_supported = false;
    device.camera.shutterbutton.state = SHUTTERBUTTON_Off;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_ShutterButton);
    for (MtpProperty& property : device.camera_properties) {
        property.reset();
    }
}

// ---- open and identification ----

bool mtp_device_open(mtpdevice_t& device, mtp_command_fn command, mtp_read_fn read, mtp_write_fn write,
                     mtp_has_event_fn has_event, mtp_pop_event_fn pop_event, mtp_engage_latch_fn engage_latch,
                     void* user) {
    // The callbacks are stored before the first query, which already has to talk to the camera.
    device.command_fn = command;
    device.read_fn = read;
    device.write_fn = write;
    device.has_events_fn = has_event;
    device.pop_event_fn = pop_event;
    device.notify_owner = engage_latch;
    device.user_data = user;

    if (!mtp_device_query_device_info(device)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query PTP device info",
                   mtp_device_name(device));
        return false;
    }
    // The open hook can be used at this point because the DeviceInfo query has just run the
    // protocol setup that installs it.
    if (device.hooks.open && !device.hooks.open(device)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to setup PTP device",
                   mtp_device_name(device));
        return false;
    }
    string_copy(device.camera.make, device.device_info.manufacturer);
    string_copy(device.camera.model, device.device_info.model);
    // The parser turns an empty serial into "0". Copying that would give cameras without a serial
    // the same made-up number, so the flag decides instead.
    if (device.serial_missing) {
        string_clear(device.camera.serial);
    } else {
        string_copy(device.camera.serial, device.device_info.serial_number);
    }
    camera_make_key(device.camera.key, device.camera.serial, device.camera.make, device.camera.model);
    // The key is built from serial, make and model. Without a serial, two bodies of one model
    // would give the same input, so such a camera is refused before it reaches the catalogue.
    if (string_is_empty(device.camera.key) || device.serial_missing) {
        return false;
    }
    if (!write_catalogue(device)) {
        return false;
    }
    // Disconnected here means identified and catalogued but not in use; mtp_device_connect moves
    // the status on to Ready.
    mtp_device_set_status(device, CAMERASTATUS_Disconnected);
    // The result of the connect is not passed on: open still returns true when it fails, and the
    // status then shows the error.
    if (CameraContext().getAutoConnect() || device.connect_after_open) {
        mtp_device_connect(device);
    }
    // The request counts for this one open, whether or not it led to a connect.
    device.connect_after_open = false;
    return true;
}

// Reads and parses DeviceInfo, identifies the camera, installs the hooks of its protocol and
// rebuilds the property map. It runs on open and again when MTPREQUEST_DeviceInfo is raised, so it
// must cope with a device that is already set up. A failed read or parse returns before the old
// hooks and properties are touched.
bool mtp_device_query_device_info(mtpdevice_t& device) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    const mtpparams_t none{};
    if (!mtp_device_read(device, buffer, OP_GetDeviceInfo, none)) {
        return false;
    }
    u64 offset = 0;
    if (!mtpbuffer_read_deviceinfo(device.device_info, buffer, offset)) {
        return false;
    }
    // Has to come before the loop below, whose reads reuse the same buffer and overwrite the
    // DeviceInfo payload.
    device.serial_missing = serial_is_missing(device.device_info, buffer);

    mtpdeviceinfo_t& info = device.device_info;
    const bool has_props_supported = mtpdeviceinfo_has_operation(info, OP_GetObjectPropsSupported);
    for (u64 i = 0; i < array_size(info.capture_formats); ++i) {
        const u16 format = array_get(info.capture_formats, i);
        ArrayScope<u16> codes;
        // Asking for the supported object properties is optional. Without the operation, or when
        // the read fails, the list stays empty and identification goes on.
        if (has_props_supported) {
            mtpparams_t params{};
            params.count = 1;
            params.values[0] = format;
            if (mtp_device_read(device, buffer, OP_GetObjectPropsSupported, params)) {
                u64 at = 0;
                if (!mtpbuffer_read_u16_array(buffer, at, codes)) {
                    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                               "%s] failed to query object properties for format: %s",
                               mtp_device_name(device), mtp_format_name(device.protocol, format).cstr);
                    // Drops whatever a failed parse may have left, so that no partial list is
                    // recorded.
                    array_clear(codes);
                }
            }
        }
        // Recorded for each format, even when empty, so index i always matches capture_formats.
        mtpdeviceinfo_set_object_properties(info, i, codes);
    }

    // The reset must sit exactly here: it sets vendor and model to none and empties the hook
    // table, so it has to precede both the detection results and the setup that fills the table.
    mtp_device_reset_hooks(device);
    device.vendor = mtp_detect_vendor(info);
    device.model = mtp_detect_model(info, device.vendor);
    device.protocol = mtp_select_protocol(info, device.vendor, device.model);
    const string_t& vendor_name = MtpVendor_to_string(MtpVendor(device.vendor));
    const string_t& model_name = mtp_model_name(device.model);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "identified camera as: %s %s (%s)",
               string_is_empty(vendor_name) ? "Unknown" : vendor_name.cstr,
               string_is_empty(model_name) ? "Unknown" : model_name.cstr,
               MtpProtocol_to_string(MtpProtocol(device.protocol)).cstr);

    // A value at or past MTPPROTOCOL_Count is treated as Standard too, and the field is corrected
    // so that later uses see a valid protocol. The final branch is left for values below the count
    // that have no setup.
    if (device.protocol == MTPPROTOCOL_Standard || device.protocol >= MTPPROTOCOL_Count) {
        device.protocol = MTPPROTOCOL_Standard;
        mtp_generic_setup(device);
    } else if (device.protocol == MTPPROTOCOL_Nikon) {
        mtp_nikon_setup(device);
    } else if (device.protocol == MTPPROTOCOL_Canon) {
        mtp_canon_setup(device);
    } else if (device.protocol == MTPPROTOCOL_SonyAlpha) {
        mtp_sony_setup(device);
    } else if (device.protocol == MTPPROTOCOL_SonyUMC) {
        mtp_umc_setup(device);
    } else if (device.protocol == MTPPROTOCOL_Fujifilm) {
        mtp_fujifilm_setup(device);
    } else if (device.protocol == MTPPROTOCOL_SigmaFP) {
        mtp_sigma_setup(device);
    } else {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] no driver available for camera protocol: %s",
                   device.device_info.serial_number.cstr,
                   MtpProtocol_to_string(MtpProtocol(device.protocol)).cstr);
        return false;
    }

    // These six hooks are mandatory for each protocol setup. The other hooks used in this file are
    // optional and are tested for null before the call.
    QM_ASSERT_AS(device.hooks.read_devicepropdesc != nullptr, "obj.hooks.read_devicepropdesc != nullptr");
    QM_ASSERT_AS(device.hooks.read_devicepropvalue != nullptr, "obj.hooks.read_devicepropvalue != nullptr");
    QM_ASSERT_AS(device.hooks.write_devicepropvalue != nullptr, "obj.hooks.write_devicepropvalue != nullptr");
    QM_ASSERT_AS(device.hooks.compute_str != nullptr, "obj.hooks.compute_str != nullptr");
    QM_ASSERT_AS(device.hooks.record_error != nullptr, "obj.hooks.record_error != nullptr");
    QM_ASSERT_AS(device.hooks.record_zero_read != nullptr, "obj.hooks.record_zero_read != nullptr");
    mtp_device_derive_capabilities(device);
    mtpdeviceinfo_register(info, device.protocol);

    camera_set_update_flags(device, UPDATE_AfterDeviceInfo);
    camera_set_update_flags_hi(device, REQUEST_AfterDeviceInfo);
    // New hooks may read or format values differently, so each property is reported as changed in
    // both value and range.
    device.property_value_updates |= ALL_PROPERTIES;
    device.property_range_updates |= ALL_PROPERTIES;

    // Entries from an earlier identification are discarded as a whole, because their codes were
    // set up for the previous protocol and property list.
    free_properties(device);
    for (u64 i = 0; i < array_size(info.supported_properties); ++i) {
        const u16 code = array_get(info.supported_properties, i);
        // A code listed twice gets one entry. A second allocation would not be taken in by the map
        // and nothing would own it.
        if (device.properties.count(code)) {
            continue;
        }
        auto* prop = new mtppropertyinfo_t;
        mtpprop_init(*prop);
        mtpprop_set_code(*prop, device.protocol, code);
        device.properties.emplace(code, prop);
    }
    return true;
}

// ---- connect ----

bool mtp_device_connect(mtpdevice_t& device) {
    // Connecting twice is harmless: the second call returns true without touching the camera.
    if (device.is_open) {
        return true;
    }
    device.is_open = true;
    // Ready is set before the connect hook and the default settings, because mtp_device_is_usable
    // demands Ready or Busy. A failing hook has both this and is_open undone below.
    mtp_device_set_status(device, CAMERASTATUS_Ready);
    // Refresh codes and events left from an earlier connection would otherwise be handled as if
    // they belonged to this one.
    array_clear(device.refresh_codes);
    array_clear(device.events);
    // One enumeration per connection, shared by the relink and the import.
    mtp_device_forget_card(device);

    const mtpdeviceinfo_t& info = device.device_info;
    for (u64 i = 0; i < array_size(info.supported_properties); ++i) {
        const u16 code = array_get(info.supported_properties, i);
        if (mtppropertyinfo_t* prop = mtp_device_find_property(device, code)) {
            prop->value_stale = 1;
            prop->desc_stale = 1;
            // Queued codes are worked off by the first mtp_device_update after the connect. Codes
            // without a map entry are left out.
            array_append(device.refresh_codes, code);
        }
    }
    for (MtpProperty& property : device.camera_properties) {
        property.invalidate();
    }
    device.property_value_updates |= ALL_PROPERTIES;
    device.property_range_updates |= ALL_PROPERTIES;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange);

    if (device.hooks.connect && !device.hooks.connect(device)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to connect PTP device",
                   mtp_device_name(device));
        // Never served as connected: a later connect tries again.
        device.is_open = false;
        mtp_device_set_status(device, CAMERASTATUS_Error);
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Status);
        return false;
    }

    mtp_generic_read_sensor_size(device);
    // The request is dropped before the direct query, so the next cycle does not repeat it, while
    // a request raised during the query is kept.
    device.request_flags &= ~u32(MTPREQUEST_Cards);
    mtp_device_query_cards(device);

    CameraContext options;
    camera_set_batch_num(device, u32(options.getBatchNum()));
    device.camera.liveview.fps = options.getDefaultLiveviewFPS();
    device.camera.liveview.video_fps = options.getDefaultVideoFPS();
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Liveview);

    string_t text;
    string_init(text);
    for (u32 t = 0; t < CAMERA_NUM_PROPERTIES; ++t) {
        options.getDefaultPropertyValue(CameraPropertyType(t), text);
        // An empty default means the camera keeps its own setting. Usability is checked for each
        // property, since one failed write may have made the device unusable for the rest.
        if (string_not_empty(text) && mtp_device_is_usable(device)) {
            device.camera_properties[t].setValue(device, text);
        }
    }
    string_term(text);

    // With synchronising on, the clock is written and then read back if the write succeeded and
    // the device is still usable. With it off, the clock is just read.
    if (options.getAutoSynchroniseTime()) {
        if (mtp_device_is_usable(device) && device.hooks.write_clock &&
            device.hooks.write_clock(device, 0, TimeUnit::Milliseconds) && mtp_device_is_usable(device) &&
            device.hooks.read_clock) {
            device.hooks.read_clock(device);
        }
    } else if (mtp_device_is_usable(device) && device.hooks.read_clock) {
        device.hooks.read_clock(device);
    }
    if (device.hooks.update_battery) {
        device.hooks.update_battery(device);
    }
    // Relink and import are merely requested here; mtp_device_update carries them out in later
    // steps, so connecting does not wait for the card.
    device.refresh_requested = true;
    device.import_requested = options.getAutoImport();
    return true;
}

// ---- update cycle ----

u32 mtp_device_update(mtpdevice_t& device) {
    camera_t& cam = device.camera;
    // The invariant checked here: the status is Busy exactly while a task is pending or downloads
    // are queued.
    if (cam.status == CAMERASTATUS_Busy) {
        QM_ASSERT_AS(device.task_pending || array_not_empty(device.pending_downloads),
                     "obj.task_pending || array_not_empty(obj.pending_downloads)");
    } else {
        QM_ASSERT_AS(device.task_pending == false && array_is_empty(device.pending_downloads),
                     "obj.task_pending == false && array_is_empty(obj.pending_downloads)");
    }
    // A closed or failing device does no work but still returns the flags gathered so far, so the
    // caller learns of a status change. The flags keep adding up until mtp_device_reset_counters
    // clears them.
    if (!device.is_open || device.has_communication_issues) {
        return device.update_flags;
    }

    // Poll.
    if (device.has_events_fn && device.has_events_fn(device.user_data)) {
        // Waiting events cut the interval short: with the timer stopped, the next test polls in
        // this same cycle.
        timer_stop(device.poll_timer);
    }
    if (!timer_is_running(device.poll_timer)) {
        if (device.hooks.poll_events) {
            device.hooks.poll_events(device);
        }
        // Worked out again after each poll, since the power source, the battery level or fast_poll
        // may have changed meanwhile.
        const s64 interval =
            mtpdevicehooks_poll_interval_ms(cam.battery.power_source, cam.battery.level, device.fast_poll);
        if (interval != device.poll_interval_ms) {
            device.poll_interval_ms = interval;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] camera poll timer updated to: %lld",
                       mtp_device_name(device), (long long)interval);
        }
        // Started after the poll, so a slow poll does not eat into the pause that follows it.
        timer_start(device.poll_timer, device.poll_interval_ms, TimeUnit::Milliseconds);
    }

    // A held camera-memory photo whose retry timer ran out.
    mtp_device_requeue_held(device);

    // Queued events, in arrival order.
    if (array_not_empty(device.events)) {
        ArrayScope<mtpdeviceevent_t> events;
        // The handlers run over a copy. An event they append lands in the emptied queue and waits
        // for the next cycle instead of changing the array being walked.
        array_copy(events, device.events);
        array_clear(device.events);
        if (device.hooks.handle_event) {
            for (const mtpdeviceevent_t& event : events) {
                device.hooks.handle_event(device, event.code, event.param);
            }
        }
    }

    // Requests.
    if (device.request_flags & MTPREQUEST_DeviceInfo) {
        // Cleared before the attempt, so a failed query is not by itself repeated each cycle. This
        // request comes first because it replaces the hooks and the property map that the
        // following ones use.
        device.request_flags &= ~u32(MTPREQUEST_DeviceInfo);
        if (!mtp_device_query_device_info(device)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query PTP device info",
                       mtp_device_name(device));
        }
    }
    if (device.request_flags & MTPREQUEST_Cards) {
        device.request_flags &= ~u32(MTPREQUEST_Cards);
        mtp_device_query_cards(device);
    }
    if (array_not_empty(device.refresh_codes) ||
        (device.request_flags & (MTPREQUEST_Properties | MTPREQUEST_PropertyRanges))) {
        device.request_flags &= ~u32(MTPREQUEST_Properties | MTPREQUEST_PropertyRanges);
        // Queued codes are marked stale before the properties are updated, so that the updates
        // below can see which values and descriptions are out of date.
        for (const u16 code : device.refresh_codes) {
            if (mtppropertyinfo_t* prop = mtp_device_find_property(device, code)) {
                prop->value_stale = 1;
                prop->desc_stale = 1;
            }
        }
        array_clear(device.refresh_codes);
        for (MtpProperty& property : device.camera_properties) {
            property.update(device);
        }
    }

    // Battery.
    if (device.hooks.update_battery &&
        ((device.request_flags & MTPREQUEST_Battery) || !timer_is_running(device.battery_timer))) {
        device.request_flags &= ~u32(MTPREQUEST_Battery);
        device.hooks.update_battery(device);
        // The timer restarts whatever the hook achieved, so without an explicit request the
        // battery is asked about once a minute.
        timer_start(device.battery_timer, 60, TimeUnit::Seconds);
    }

    // Live view status, and wanted live view switched on again, both when the status timer is due:
    // a camera that refuses live view is asked again every few seconds, not every cycle.
    if (!timer_is_running(device.liveview_status_timer) &&
        (device.hooks.update_liveview || device.liveview_wanted)) {
        if (device.hooks.update_liveview) {
            device.hooks.update_liveview(device);
        }
        // The pause depends on the state update_liveview has just left: 2 seconds while live view
        // runs, 5 while it is off.
        timer_start(device.liveview_status_timer, cam.liveview.is_enabled ? 2 : 5, TimeUnit::Seconds);
        // Live view is not switched on during a pending capture or autofocus; the wish stays set
        // and is tried again when the timer next runs out.
        if (device.liveview_wanted && !cam.liveview.is_enabled && !cam.capture.is_pending &&
            !cam.autofocus.is_pending && mtp_device_is_usable(device) && device.hooks.enable_liveview) {
            device.hooks.enable_liveview(device, true);
        }
    }

    // Live view image.
    if (device.hooks.get_liveview_image && cam.liveview.is_enabled && !cam.capture.is_pending &&
        !timer_is_running(device.liveview_image_timer)) {
        if (cam.video.is_enabled) {
            const s64 interval = frame_interval_ms(cam.liveview.video_fps);
            // A rate of 0 fetches nothing and leaves the timer stopped, so a new rate takes effect
            // in the next cycle.
            if (interval > 0) {
                fetch_liveview_image(device);
                timer_start(device.liveview_image_timer, interval, TimeUnit::Milliseconds);
            }
        } else {
            const s64 interval = frame_interval_ms(cam.liveview.fps);
            if (interval > 0) {
                // The timer starts after the download, so the two times add up: at 30 frames per
                // second with a 20 ms download, frames begin about 20 + 33 = 53 ms apart.
                fetch_liveview_image(device);
                // Zoom is requested after a frame has been fetched and is asked for again with
                // each later frame until the camera reports it as enabled. While video is on, the
                // other branch runs and zoom is not requested.
                if (device.liveview_zoom_wanted && !cam.liveview.zoom_is_enabled &&
                    mtp_device_is_usable(device) && device.hooks.enable_liveview_zoom) {
                    device.hooks.enable_liveview_zoom(device, true);
                }
                timer_start(device.liveview_image_timer, interval, TimeUnit::Milliseconds);
            }
        }
    }

    // Video status.
    if (device.hooks.update_video && !timer_is_running(device.video_status_timer)) {
        device.hooks.update_video(device);
        // Looks at the state update_video has just refreshed: video_interval_ms applies while
        // recording, 1000 ms unless the setup changed it, and 5 seconds otherwise.
        if (cam.video.is_enabled) {
            timer_start(device.video_status_timer, device.video_interval_ms, TimeUnit::Milliseconds);
        } else {
            timer_start(device.video_status_timer, 5, TimeUnit::Seconds);
        }
    }

    // Bulb exposure end.
    if (cam.bulb.is_pending && !timer_is_running(device.bulb_timer)) {
        QM_ASSERT_AS(cam.bulb.is_pending, "obj.camera.bulb.is_pending");
        cam.bulb.is_pending = false;
        timer_stop(device.bulb_timer);
        // When the exposure ends well, the task stays open and a pending capture takes it over
        // until the photo arrives. If the hook is missing or fails, or the camera is lost, no
        // photo is awaited and the task ends here.
        if (cam.status != CAMERASTATUS_Lost && device.hooks.end_bulb && device.hooks.end_bulb(device)) {
            cam.capture.is_pending = true;
        } else {
            mtp_device_end_task(device, false);
        }
    }

    // Relink and import, one step per cycle.
    if (device.refresh_requested) {
        // Each flag is cleared before its step runs, so the step runs once per request. The order
        // of the branches makes an import wait until no relink is requested or pending.
        device.refresh_requested = false;
        mtp_device_request_relink(device);
    } else if (device.relink_pending) {
        device.relink_pending = false;
        mtp_device_relink_card(device);
        // The step may already have ended its task, so the task is ended here just when it is
        // still pending.
        if (device.task_pending) {
            mtp_device_end_task(device, true);
        }
    } else if (device.import_requested) {
        device.import_requested = false;
        mtp_device_request_import(device);
    } else if (device.import_pending) {
        device.import_pending = false;
        mtp_device_import_card(device);
        if (device.task_pending) {
            mtp_device_end_task(device, true);
        }
    }
    return device.update_flags;
}

// ---- cards ----

bool mtp_device_query_cards(mtpdevice_t& device) {
    // Counts the cards from the storage ids and reports a change. Without the hook, or when the
    // query fails, it returns false and keeps the last known count.
    if (!device.hooks.query_storage) {
        return false;
    }
    ArrayScope<u32> ids;
    if (!device.hooks.query_storage(device, ids)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query camera memory cards",
                   mtp_device_name(device));
        return false;
    }
    u32 count = 0;
    for (const u32 id : ids) {
        // In a PTP storage id the low 16 bits name the logical store, and zero there means that no
        // store is present. The ids 0x00010001 and 0x00020000 therefore count as one card.
        if ((id & 0xFFFF) != 0) {
            ++count;
        }
    }
    // The log line and the update flag depend on the count alone, so swapping one card for another
    // between two queries is not reported.
    if (count != device.camera.num_cards) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                   count > device.camera.num_cards ? "%s] memory card(s) detected in camera: %u card(s)"
                                                   : "%s] memory card(s) removed in camera: %u card(s)",
                   mtp_device_name(device), count);
        device.camera.num_cards = count;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Cards);
    }
    return true;
}

// ---- close and loss ----

void mtp_device_disconnect(mtpdevice_t& device, bool lost) {
    // Lost is set before the pending work is wound up, so mtp_device_is_usable already returns
    // false for whatever runs during it.
    if (lost) {
        mtp_device_set_status(device, CAMERASTATUS_Lost);
    }
    if (device.is_open) {
        end_pending_work(device, lost);
    } else {
        // Downloads queued on a device that never finished connecting are not left for term.
        mtp_device_finish_downloads(device, lost);
    }
    // Has to follow end_pending_work, which still reads the video flags to decide whether
    // recording must be switched off.
    clear_camera_state(device);
    // A lost camera keeps the Lost status; an ordinary close ends as Disconnected, from which it
    // can be connected again.
    if (!lost) {
        mtp_device_set_status(device, CAMERASTATUS_Disconnected);
    }
}

void mtp_device_close(mtpdevice_t& device) {
    mtp_device_disconnect(device, false);
}

void mtp_device_lost(mtpdevice_t& device) {
    mtp_device_disconnect(device, true);
}

// Starts a new reporting period, to be called once the owner has read the flags, changed objects
// and completed tasks, all of which are cleared here.
void mtp_device_reset_counters(mtpdevice_t& device) {
    device.update_flags = 0;
    device.property_value_updates = 0;
    device.property_range_updates = 0;
    for (mtpobject_t* object : device.changed_objects) {
        // Saved objects are compacted, except the one being reshot and the one held for a retry,
        // which the device still refers to.
        if (object->is_saved && object != device.reshoot_object && object != device.held_object) {
            mtpobject_compact(*object);
        }
    }
    // The array merely points at the objects; emptying it does not free them, which
    // mtp_device_term leaves to mtp_device_free_objects.
    array_clear(device.changed_objects);
    array_clear(device.completed_tasks);
}

// Tells whether a new command may go to the camera now. Busy is accepted because queued downloads
// alone also cause it; a running task is ruled out by task_pending instead.
bool mtp_device_is_usable(mtpdevice_t& device) {
    return !device.has_communication_issues && !device.task_pending &&
           (device.camera.status == CAMERASTATUS_Ready || device.camera.status == CAMERASTATUS_Busy);
}

// Hints the processor to load the fields used when a task starts, before they are needed. It
// changes no state, and leaving a field out costs time but not correctness.
void mtp_device_prefetch_task(const mtpdevice_t& device) {
    // The second argument of 1 asks for the cache line in anticipation of a write, although the
    // device itself is passed as const.
    const auto fetch = [](const void* member) { __builtin_prefetch(member, 1); };
    const camera_t& cam = device.camera;
    fetch(&cam.status);
    fetch(&cam.capture);
    fetch(&cam.liveview);
    fetch(&cam.bulb);
    fetch(&device.command_fn);
    fetch(&device.hooks.capture);
    fetch(&device.protocol);
    fetch(&device.has_communication_issues);
    fetch(&device.poll_timer);
    fetch(&device.task_name);
    fetch(&device.task_pending);
    fetch(&device.deferred_commands[0]);
    fetch(&device.deferred_commands[1]); // the first one's end
    fetch(&device.reshoot_object);
    fetch(&device.camera_properties[CAMERAPROPERTYTYPE_DriveMode]);
}

} // namespace qm
