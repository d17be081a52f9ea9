// The Nikon driver's setup and session hooks: vendor codes and model overrides, open, connect and
// close with ApplicationMode, error filtering, the DeviceReady check, the GetEvent poll and events,
// captures, SDRAM transfers, formatting, storage ids and power.

#include "qm/mtp/nikon/mtpnikon.h"

#include "mtp/mtpdevice_text.h"
#include "mtpnikon_internal.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpmodels.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qm {

namespace {

// Adapts the generic MTP driver to Nikon bodies by filling the device's hook table and property
// bindings from the operations and properties the camera lists. The vendor codes and model
// overrides change those lists first, so they decide which hooks are chosen. At run time the poll
// hook asks for the camera's state, retries photos left unread in SDRAM and then feeds the
// GetEvent records to the event handler. The state shared across these steps is in device.nikon:
// the storage mode, the fixed SDRAM handle, the unread handles, the count of waiting shots and the
// flags that change how errors are recorded. Open must run before connect, because the search of
// SDRAM at connect depends on the fixed handle set there.
constexpr u16 OP_GetObjectInfo = 0x1008;
constexpr u16 OP_InitiateCapture = 0x100E;
constexpr u16 OP_SetDevicePropValue = 0x1016;
constexpr u16 OP_GetPartialObject = 0x101B;
constexpr u16 OP_GetVendorCodes = 0x9439;
constexpr u16 OP_InitiateCaptureRecInSdram = 0x90C0;
constexpr u16 OP_AfDrive = 0x90C1;
constexpr u16 OP_ChangeCameraMode = 0x90C2;
constexpr u16 OP_DeleteImagesInSdram = 0x90C3;
constexpr u16 OP_GetEvent = 0x90C7;
constexpr u16 OP_DeviceReady = 0x90C8;
constexpr u16 OP_GetVendorPropCodes = 0x90CA;
constexpr u16 OP_GetVendorStorageIDs = 0x9209;
constexpr u16 OP_TerminateCapture = 0x920C;
constexpr u16 RC_OK = 0x2001;
constexpr u16 RC_GeneralError = 0x2002;
constexpr u16 RC_InvalidObjectHandle = 0x2009;
constexpr u16 RC_DeviceBusy = 0x2019;
constexpr u16 RC_BulbReleaseBusy = 0xA200;
constexpr u16 EVENT_ObjectAdded = 0x4002;
constexpr u16 EVENT_CaptureComplete = 0x400D;
constexpr u16 EVENT_ObjectAddedInSdram = 0xC101;
constexpr u16 EVENT_CaptureCompleteRecInSdram = 0xC102;
constexpr u16 PROP_BatteryLevel = 0x5001;
constexpr u16 PROP_ImageSize = 0x5003;
constexpr u16 PROP_DateTime = 0x5011;
constexpr u16 MODEL_D3x = 87;
constexpr u16 MODEL_D3000 = 110;
constexpr u16 MODEL_D3500 = 115;

// Adding a code that is already listed does nothing, so the list gains no duplicates when the
// camera's own lists overlap. An append can break the order of the array, so is_sorted is cleared
// with it.
void add_property_code(mtpdeviceinfo_t& info, u16 code) {
    if (!mtpdeviceinfo_has_property(info, code)) {
        array_append(info.supported_properties, code);
        info.supported_properties.is_sorted = false;
    }
}

// Step 2 of the setup: the vendor property codes the camera lists apart.
void add_vendor_codes(mtpdevice_t& device) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    // The second operation is tried only when the first is not listed, not when the first is
    // listed but fails. A failed read or an unreadable array adds nothing, and the setup goes on
    // with the codes from DeviceInfo.
    if (listed_operation(device, OP_GetVendorPropCodes)) {
        ArrayScope<u16> codes;
        u64 offset = 0;
        if (mtp_device_read(device, buffer, OP_GetVendorPropCodes, mtpparams_t{}) &&
            mtpbuffer_read_u16_array(buffer, offset, codes)) {
            for (const u16 code : codes)
                add_property_code(device.device_info, code);
        }
    } else if (listed_operation(device, OP_GetVendorCodes)) {
        ArrayScope<u32> codes;
        u64 offset = 0;
        if (mtp_device_read(device, buffer, OP_GetVendorCodes, params_of({0xD})) &&
            mtpbuffer_read_u32_array(buffer, offset, codes)) {
            for (const u32 code : codes)
                add_property_code(device.device_info, u16(code & 0xFFFF));
        }
    }
}

// "D3" followed by exactly three digits, the whole name, ignoring case.
bool is_d3_four_digit_name(const string_t& model) {
    // A null name is treated as an empty one and fails the length test. That test comes first, so
    // the reads up to text[4] stay inside the string. "d3400" matches; "D300" is one character
    // short and "D3400S" one too long.
    const char* text = model.cstr ? model.cstr : "";
    // The cast to u8 matters: toupper and isdigit are undefined for negative values, which a plain
    // char above 0x7F can give.
    if (std::strlen(text) != 5 || std::toupper(u8(text[0])) != 'D' || text[1] != '3') {
        return false;
    }
    return std::isdigit(u8(text[2])) && std::isdigit(u8(text[3])) && std::isdigit(u8(text[4]));
}

// Step 3 of the setup: corrections for bodies that misreport their DeviceInfo.
void apply_model_overrides(mtpdevice_t& device) {
    mtpdeviceinfo_t& info = device.device_info;
    if (device.model == MODEL_D3x) {
        // With this operation taken off the list, mtp_nikon_setup passes over
        // mtp_nikon_capture_in_media and picks the SDRAM capture, or the generic one if that
        // operation is not listed either.
        mtpdeviceinfo_override_operations(info, device.protocol, OP_InitiateCaptureRecInMedia, false);
    }
    // The range takes in both ends, so model numbers 110 to 115 count. The name test beside it
    // catches bodies whose number lies outside the range.
    const bool entry_body = device.model >= MODEL_D3000 && device.model <= MODEL_D3500;
    if (entry_body || is_d3_four_digit_name(info.model)) {
        // Forcing these operations on makes the setup install the live view hooks and the focus
        // drive hook even though DeviceInfo may leave the codes out.
        for (const u16 code : {OP_StartLiveView, OP_EndLiveView, OP_GetLiveViewImage, OP_MfDrive}) {
            mtpdeviceinfo_override_operations(info, device.protocol, code, true);
        }
        mtpdeviceinfo_override_properties(info, device.protocol, PROP_LiveViewStatus, true);
    }
}

void bind_setting(mtpdevice_t& device, u8 type, u16 primary, MtpProperty::refresh_fn refresh,
                  MtpProperty::select_fn select, MtpProperty::compute_str_fn compute_str) {
    MtpProperty& property = device.camera_properties[type];
    // The reset drops what bindStandard put there, so nothing of the standard binding is left
    // beside the Nikon one. These settings rest on one property, hence no secondary code; Quality
    // needs two and is bound by hand in the setup.
    property.reset();
    property.primary = primary;
    property.secondary = MTPPROPERTYCODE_None;
    property.refresh = refresh;
    property.select = select;
    property.step_hook = mtp_generic_enum_step;
    property.compute_str = compute_str;
}

// The camera reports ready at many polls, but an autofocus must be finished once, so the call is
// made only while one is pending.
void end_pending_autofocus(mtpdevice_t& device, bool focused) {
    if (device.camera.autofocus.is_pending) {
        mtp_device_autofocus_finished(device, focused);
    }
}

// Decides which family of events counts. While a storage choice is still pending, the answer is
// false whatever storage_mode says; mode 3, set at connect, is false too.
bool photos_arrive_in_sdram(const mtpdevice_t& device) {
    return device.nikon.pending_storage_index < 0 &&
           (device.nikon.storage_mode == 1 || device.nikon.storage_mode == 2);
}

// The handle of a photo announced in SDRAM.
u32 sdram_handle_of(const mtpdevice_t& device, u32 param) {
    // A non-zero sdram_handle means the model keeps its photo at one fixed handle, which then
    // replaces the event's parameter. Zero means the parameter itself is the handle.
    return device.nikon.sdram_handle != 0 ? device.nikon.sdram_handle : param;
}

// Where a photo announced in SDRAM stands when the event does not say, and where the photos left
// in SDRAM are looked for at connect, one handle after the other.
constexpr u32 SDRAM_FirstHandle = 0xFFFF0001;
// The SDRAM handles looked at in a row at connect, and the unread photos kept, at most.
constexpr u32 SDRAM_MaxLooks = 64;
// This caps the retry list, and with it the number of extra ObjectInfo requests that one poll can
// make.
constexpr size_t SDRAM_MaxUnread = 64;

enum class SdramLook {
    Read,       // the photo's ObjectInfo was read: it is an object (or was one already)
    Empty,      // the camera says there is no photo at the handle
    Unanswered, // busy, a failed transaction: the photo may be there
};

// One look at an SDRAM handle: its photo becomes a new camera-memory object when it can be read.
SdramLook look_at_sdram(mtpdevice_t& device, u32 handle) {
    mtpnikon_t& nikon = device.nikon;
    // The flag must surround the call exactly. While it is set, mtp_nikon_record_error stores the
    // camera's response in sdram_look_response and keeps an empty slot from being counted as an
    // error. Left set, it would hide the same answer for ordinary objects.
    nikon.probing_sdram = true;
    // Preset to OK because the response is stored only when an error is recorded. Without this the
    // result of an earlier look would decide this one.
    nikon.sdram_look_response = RC_OK;
    const bool read = mtp_device_object_added(device, handle, true);
    nikon.probing_sdram = false;
    if (read) {
        return SdramLook::Read;
    }
    // An answer of OK whose ObjectInfo cannot be read is an empty slot, as Invalid_ObjectHandle is.
    const u16 response = nikon.sdram_look_response;
    return response == RC_OK || response == RC_InvalidObjectHandle ? SdramLook::Empty : SdramLook::Unanswered;
}

bool is_unread(const mtpnikon_t& nikon, u32 handle) {
    return std::find(nikon.unread_sdram.begin(), nikon.unread_sdram.end(), handle) !=
           nikon.unread_sdram.end();
}

// The photo at the handle is read again at the next polls; it stays on the camera meanwhile.
void keep_unread(mtpdevice_t& device, u32 handle) {
    mtpnikon_t& nikon = device.nikon;
    if (is_unread(nikon, handle)) {
        return;
    }
    // The duplicate test comes before this one, so a handle already in a full list is still kept
    // and nothing is logged for it.
    if (nikon.unread_sdram.size() >= SDRAM_MaxUnread) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "%s] photo in camera memory cannot be read, left on the camera: %08x",
                   mtp_device_name(device), handle);
        return;
    }
    nikon.unread_sdram.push_back(handle);
}

// A photo in SDRAM whose ObjectInfo could not be read is read again at each poll until it is read
// or the camera says it is gone; a photo announced behind an unreleased one at a fixed handle is
// read once that one is released. The handles in `skip` were looked at just now.
void read_unread_sdram(mtpdevice_t& device, const std::vector<u32>& skip = {}) {
    mtpnikon_t& nikon = device.nikon;
    // The loop runs over a copy because handles are erased from the real list inside it, which
    // would invalidate the iterators of a loop over that list.
    const std::vector<u32> unread = nikon.unread_sdram;
    for (const u32 handle : unread) {
        if (std::find(skip.begin(), skip.end(), handle) != skip.end()) {
            continue;
        }
        // A handle leaves the list when its photo is already an object, was read now, or is
        // reported empty. The held test comes first, so no request is sent for a photo the device
        // already has. An unanswered look keeps the handle for the next poll.
        if (mtp_device_holds_handle(device, handle) ||
            look_at_sdram(device, handle) != SdramLook::Unanswered) {
            std::erase(nikon.unread_sdram, handle);
        }
    }
    const u32 fixed = nikon.sdram_handle;
    // Only models with a fixed handle have shots waiting behind it. The handle must be free and
    // not in the retry list, or the look would meet the earlier photo and count it as the next
    // one.
    while (fixed != 0 && nikon.sdram_shots_waiting > 0 && !mtp_device_holds_handle(device, fixed) &&
           !is_unread(nikon, fixed)) {
        const SdramLook look = look_at_sdram(device, fixed);
        if (look == SdramLook::Unanswered) {
            // The count stays as it is, so the waiting shots are tried again at a later poll.
            // Going on here would repeat the same request at once, since nothing has changed.
            break;
        }
        // Each photo read takes one off the count: with two waiting, one read leaves one. An empty
        // slot sets it to zero, because no photo is left to follow and a count kept would cause a
        // useless look at every poll. Either way the loop comes to an end.
        nikon.sdram_shots_waiting = look == SdramLook::Read ? nikon.sdram_shots_waiting - 1 : 0;
    }
}

// The photos left in SDRAM at connect (their save failed, or they were not read yet) become new
// photos. The camera is asked about every handle from the first on until it says one is empty
// (only the fixed handle on the models that have one), about the handles of the camera-memory
// photos it was left with, and about those not read yet. True when SDRAM may hold a photo: one
// was found, or a look went unanswered.
bool read_sdram_at_connect(mtpdevice_t& device) {
    mtpnikon_t& nikon = device.nikon;
    const u32 fixed = nikon.sdram_handle;
    std::vector<u32> handles;
    for (const mtpobject_t* object : device.objects_list) {
        // Only unsaved camera-memory photos that still exist are asked about again. With a fixed
        // handle the list stays empty, since the first pass already looks at the only handle there
        // is.
        if (object->in_memory && object->exists && !object->is_saved && fixed == 0) {
            handles.push_back(mtpobject_info(*object).handle);
        }
    }
    std::vector<u32> looked;
    bool found = false;
    bool in_row = true;
    // One loop makes two passes. While in_row is set, it walks the handles upwards from the first;
    // after that it empties the collected list from the back. The index i matters only in the
    // first pass.
    for (u32 i = 0; in_row || !handles.empty(); ++i) {
        u32 handle = 0;
        if (in_row) {
            // The walk goes 0xFFFF0001, 0xFFFF0002 and so on. If the first two are read and the
            // third is empty, it ends after three looks.
            handle = fixed != 0 ? fixed : SDRAM_FirstHandle + i;
        } else {
            handle = handles.back();
            handles.pop_back();
            // A collected handle may lie in the range just walked. Skipping it avoids a second
            // request and a second log line for the same photo.
            if (std::find(looked.begin(), looked.end(), handle) != looked.end()) {
                continue;
            }
        }
        looked.push_back(handle);
        const SdramLook look = look_at_sdram(device, handle);
        if (look == SdramLook::Read) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] photo found in camera memory: %08x",
                       mtp_device_name(device), handle);
            std::erase(nikon.unread_sdram, handle);
            found = true;
        } else if (look == SdramLook::Unanswered) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] camera memory does not answer, looked at again later: %08x",
                       mtp_device_name(device), handle);
            // An unanswered handle goes to the retry list, so the polls try it again. It also
            // makes the result true, which stops the connect step from clearing a memory whose
            // content is not known.
            keep_unread(device, handle);
        } else {
            std::erase(nikon.unread_sdram, handle);
            // An empty fixed handle means no shot can be waiting behind it, so a count left over
            // from before is dropped.
            if (handle == fixed) {
                nikon.sdram_shots_waiting = 0;
            }
        }
        // The walk ends at the first handle that is not read, after a single look at a fixed
        // handle, or after 64 looks. The last one possible is i = 63, handle 0xFFFF0040.
        if (in_row && (look != SdramLook::Read || fixed != 0 || i + 1 >= SDRAM_MaxLooks)) {
            in_row = false;
        }
    }
    // Handles already looked at are passed as the ones to skip, so one that did not answer a
    // moment ago is not asked again until a poll.
    read_unread_sdram(device, looked);
    return found || !nikon.unread_sdram.empty() || nikon.sdram_shots_waiting > 0;
}

} // namespace

// ---- setup ----

void mtp_nikon_setup(mtpdevice_t& device) {
    QM_ASSERT_AS(device.protocol == MTPPROTOCOL_Nikon, "obj.protocol == MTPPROTOCOL_Nikon");
    // The table starts with all slots empty. Hooks that depend on the camera's lists are set
    // further down, and a slot left empty means the feature is not offered, which is why callers
    // here test a hook before using it.
    mtpdevicehooks_t hooks{};
    hooks.open = mtp_nikon_open;
    hooks.connect = mtp_nikon_connect;
    hooks.close = mtp_nikon_close;
    hooks.read_devicepropdesc = mtp_generic_read_devicepropdesc;
    hooks.read_devicepropvalue = mtp_generic_read_devicepropvalue;
    hooks.write_devicepropvalue = mtp_generic_write_devicepropvalue;
    hooks.handle_event = mtp_nikon_handle_event;
    hooks.download_object = mtp_generic_download_object;
    hooks.complete_transfer = mtp_nikon_complete_transfer;
    hooks.discard_object = mtp_generic_discard_object;
    hooks.delete_object = mtp_generic_delete_object;
    hooks.format_cards = mtp_nikon_format_cards;
    hooks.compute_str = mtp_nikon_compute_str;
    hooks.record_error = mtp_nikon_record_error;
    hooks.record_zero_read = mtp_generic_record_zero_read;
    // Every slot is written, the empty ones too (also on a setup after DeviceInfoChanged).
    device.hooks = hooks;
    for (MtpProperty& property : device.camera_properties) {
        property.bindStandard(device);
    }
    device.camera_properties[CAMERAPROPERTYTYPE_DriveMode].compute_str = mtp_nikon_compute_str;

    // Both calls change the lists in DeviceInfo and must stay ahead of the tests below. Moved
    // further down, properties that the camera lists apart would get no hooks or bindings, and the
    // model corrections would have no effect on the choices.
    add_vendor_codes(device);
    apply_model_overrides(device);

    // From here on the hooks are written through a reference to the device's own table. The local
    // table has already been copied, so a change to it would be lost.
    mtpdevicehooks_t& h = device.hooks;
    h.poll_events = listed_operation(device, OP_GetEvent) ? mtp_nikon_poll_events : mtp_generic_poll_events;
    // The order is a preference: capture to media takes the storage mode as a parameter, so it
    // wins when listed; the SDRAM capture comes next and the plain MTP capture is the fallback.
    if (listed_operation(device, OP_InitiateCaptureRecInMedia)) {
        h.capture = mtp_nikon_capture_in_media;
    } else if (listed_operation(device, OP_InitiateCaptureRecInSdram)) {
        h.capture = mtp_nikon_capture_in_sdram;
    } else {
        h.capture = mtp_generic_capture;
    }
    // The bulb hooks exist only as a pair, since an exposure that is started must also be ended by
    // the terminate operation. The start goes through whichever capture hook was chosen above.
    if (listed_operation(device, OP_TerminateCapture)) {
        h.start_bulb = mtp_nikon_start_bulb;
        h.end_bulb = mtp_nikon_end_bulb;
    }
    if (listed_operation(device, OP_GetPartialObject)) {
        h.save_object = mtp_generic_save_object;
    }
    if (listed_operation(device, OP_AfDrive)) {
        h.autofocus = mtp_nikon_autofocus;
    }
    // The Nikon version needs both the level and the external power property and reports an
    // unknown source if either cannot be read. The generic one is used when only the level is
    // listed.
    if (listed_property(device, PROP_ExternalDCIN)) {
        h.update_battery = mtp_nikon_update_battery;
    } else if (listed_property(device, PROP_BatteryLevel)) {
        h.update_battery = mtp_generic_update_battery;
    }
    if (listed_property(device, PROP_DateTime)) {
        h.read_clock = mtp_generic_read_clock;
        h.write_clock = mtp_generic_write_clock;
    }
    h.query_storage = listed_operation(device, OP_GetVendorStorageIDs) ? mtp_nikon_query_storage
                                                                       : mtp_generic_query_storage;
    if (listed_operation(device, OP_GetLiveViewImage)) {
        h.enable_liveview = mtp_nikon_enable_liveview;
        h.update_liveview = mtp_nikon_update_liveview;
        h.get_liveview_image = mtp_nikon_get_liveview_image;
    }
    // A body that lists both zoom properties gets the area version; the ratio version is the
    // fallback.
    if (listed_property(device, PROP_LiveViewZoomArea)) {
        h.enable_liveview_zoom = mtp_nikon_enable_liveview_zoom_area;
    } else if (listed_property(device, PROP_LiveViewImageZoomRatio)) {
        h.enable_liveview_zoom = mtp_nikon_enable_liveview_zoom_ratio;
    }
    if (listed_operation(device, OP_ChangeAfArea)) {
        h.set_liveview_position = mtp_nikon_set_liveview_position;
    }
    if (listed_operation(device, OP_MfDrive)) {
        h.move_liveview_focus = mtp_nikon_move_liveview_focus;
    }
    if (listed_property(device, PROP_LiveViewExposurePreview)) {
        h.enable_liveview_dof = mtp_nikon_enable_liveview_dof;
    }
    if (listed_operation(device, OP_StartMovieRecInCard)) {
        h.enable_video = mtp_nikon_enable_video;
        h.update_video = mtp_nikon_update_video;
    }

    // Settings bound to Nikon's codes, each only when its property is listed.
    if (listed_property(device, PROP_CompressionSetting) && listed_property(device, PROP_ImageSize)) {
        MtpProperty& quality = device.camera_properties[CAMERAPROPERTYTYPE_Quality];
        quality.reset();
        quality.primary = PROP_CompressionSetting;
        quality.secondary = PROP_ImageSize;
        quality.refresh = mtp_generic_quality_refresh;
        quality.select = mtp_generic_quality_select;
        quality.step_hook = mtp_generic_enum_step;
        quality.compute_str = mtp_nikon_compute_str;
    }
    if (listed_property(device, PROP_RecordingMedia)) {
        bind_setting(device, CAMERAPROPERTYTYPE_Storage, PROP_RecordingMedia, mtp_nikon_storage_refresh,
                     mtp_nikon_storage_select, nullptr);
    }
    if (listed_property(device, PROP_ShutterSpeed)) {
        bind_setting(device, CAMERAPROPERTYTYPE_ShutterSpeed, PROP_ShutterSpeed,
                     mtp_nikon_shutterspeed_refresh, mtp_generic_enum_select, mtp_nikon_compute_str);
    }
    if (listed_property(device, PROP_AFModeSelect)) {
        bind_setting(device, CAMERAPROPERTYTYPE_FocusMode, PROP_AFModeSelect, mtp_nikon_focusmode_refresh,
                     mtp_generic_enum_select, mtp_nikon_compute_str);
    }
    if (listed_property(device, PROP_WbColorTemp)) {
        bind_setting(device, CAMERAPROPERTYTYPE_ColourTemperature, PROP_WbColorTemp, mtp_generic_enum_refresh,
                     mtp_generic_enum_select, mtp_nikon_compute_str);
    }
}

// ---- session ----

bool mtp_nikon_open(mtpdevice_t& device) {
    // These values depend on the model alone, so they are set before the camera is asked anything,
    // and opening cannot fail here.
    const mtpnikonmodel_t constants = mtp_nikon_model_constants(device.model);
    device.nikon.lv_offset = constants.lv_offset;
    device.nikon.lv_header_pos = constants.lv_header_pos;
    device.nikon.lv_image_size = constants.lv_image_size;
    device.nikon.lv_zoom_value = constants.lv_zoom_value;
    device.nikon.sdram_handle = constants.sdram_handle;
    return true;
}

bool mtp_nikon_connect(mtpdevice_t& device) {
    mtpnikon_t& nikon = device.nikon;
    // State from an earlier session must not carry over. Mode 3 with no pending choice makes
    // photos_arrive_in_sdram false until a storage is selected. The unread handles and waiting
    // shots are left as they are, because read_sdram_at_connect looks at them.
    nikon.video_started_liveview = false;
    nikon.storage_locked = false;
    nikon.pending_storage_index = -1;
    nikon.storage_mode = 3;
    // Starting from OK means the first state logged is one that differs from ready.
    nikon.device_state = RC_OK;
    if (listed_operation(device, OP_ChangeCameraMode)) {
        mtp_device_command(device, OP_ChangeCameraMode, params_of({0}));
    }
    mtp_nikon_set_application_mode(device, true);
    if (listed_property(device, PROP_USBSpeed)) {
        mtppropertyinfo_t* speed = mtp_device_property_updated(device, PROP_USBSpeed, false);
        s32 value = 0;
        // The speed is only logged. A missing or non-integer value skips the log line and does not
        // stop the connect.
        if (speed && mtp_device_integer_value(device, *speed, value)) {
            String text;
            mtp_nikon_compute_str(device, text, speed->current_value, PROP_USBSpeed);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon USB speed: %u - %s",
                       mtp_device_name(device), u32(value), text.cstr);
        }
    }
    if (listed_property(device, PROP_RecordingMedia)) {
        MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
        // The refresh comes first so that the selection works on the choices this camera offers
        // now, not on those of an earlier session.
        mtp_nikon_storage_refresh(device, storage);
        mtp_nikon_storage_select(device, storage, STORAGEMODE_Disk);
    }
    // Only a memory that the camera says holds no photo is cleared.
    if (listed_operation(device, OP_DeleteImagesInSdram) && !read_sdram_at_connect(device)) {
        mtp_device_command(device, OP_DeleteImagesInSdram, params_of({0}));
    }
    return true;
}

void mtp_nikon_close(mtpdevice_t& device) {
    mtp_nikon_set_application_mode(device, false);
}

// The mode is written by its place in the camera's list of allowed values, so the wanted value is
// looked up first. With the list {1, 0}, switching on writes index 0 and switching off writes
// index 1. A property that is not an integer list, or that lacks the value, is not written.
void mtp_nikon_set_application_mode(mtpdevice_t& device, bool on) {
    QM_ASSERT_AS(device.nikon.in_appmode == false, "obj.nikon.in_appmode == false");
    if (device.nikon.in_appmode || !listed_property(device, PROP_ApplicationMode)) {
        return;
    }
    mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_ApplicationMode, false);
    if (!prop) {
        return;
    }
    const MtpValue& values = prop->dataset.values;
    const u64 count = mtp_device_integer_list(device, *prop) ? mtpvalue_array_size(values) : 0;
    u64 index = 0;
    bool found = false;
    for (; index < count; ++index) {
        if (mtpvalue_array_get_int64(values, index) == (on ? 1 : 0)) {
            found = true;
            break;
        }
    }
    bool written = false;
    if (found) {
        // The flag does not say that the mode is on: it is true only during this write. It tells
        // mtp_nikon_record_error that a General_Error answer to the write is expected from some
        // states and must not be recorded; it must be cleared again at once, so that other
        // property writes are recorded as usual.
        device.nikon.in_appmode = true;
        written = mtp_device_write_property_index(device, PROP_ApplicationMode, index);
        device.nikon.in_appmode = false;
    }
    if (written) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon device ApplicationMode: %s",
                   mtp_device_name(device), on ? "enabled" : "disabled");
    } else {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to enable Nikon device ApplicationMode",
                   mtp_device_name(device));
    }
}

// False means the error is dropped here; otherwise the generic recorder decides. Both exceptions
// depend on a flag set around one call, so the same response to the same operation is recorded
// normally at other times.
bool mtp_nikon_record_error(mtpdevice_t& device, u16 operation, u16 response) {
    if (operation == OP_SetDevicePropValue && response == RC_GeneralError && device.nikon.in_appmode) {
        return false;
    }
    // An empty SDRAM slot answers a look with Invalid_ObjectHandle: not a failure. Every other error
    // of a look is counted and logged as any other.
    if (operation == OP_GetObjectInfo && device.nikon.probing_sdram) {
        device.nikon.sdram_look_response = response;
        if (response == RC_InvalidObjectHandle) {
            return false;
        }
    }
    return mtp_generic_record_error(device, operation, response);
}

bool mtp_nikon_check_device_state(mtpdevice_t& device) {
    // Without a command callback there is nothing to ask, and the camera counts as ready.
    if (!device.command_fn) {
        return true;
    }
    mtpparams_t response{};
    u32 transaction_id = 0;
    // The callback is used directly because the response code is the answer wanted here:
    // Device_Busy is a state to act on, not a failed command.
    const u16 state = device.command_fn(MtpProtocol(device.protocol), OP_DeviceReady, mtpparams_t{}, response,
                                        transaction_id, device.user_data);
    // The camera is asked at every poll, so only a change of state is logged.
    if (state != device.nikon.device_state) {
        device.nikon.device_state = state;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon device state: %s", mtp_device_name(device),
                   mtp_response_name(device.protocol, state).cstr);
    }
    camera_t& cam = device.camera;
    switch (state) {
    case RC_OK:
        // Ready ends a pending autofocus as focused, but it does not end a pending capture, which
        // waits for its completion event.
        end_pending_autofocus(device, true);
        // A video that is pending but not enabled is a start that was put off until the camera is
        // ready.
        if (cam.video.is_pending && cam.video.is_enabled == false && device.hooks.enable_video) {
            mtp_nikon_start_deferred_video(device);
        }
        return true;
    case RC_DeviceBusy:
        return false;
    case RC_BulbReleaseBusy:
        // The camera reports an open bulb exposure although neither a bulb nor a capture is
        // pending here. It is ended, since no caller is waiting to do so and the camera would stay
        // busy.
        if (!cam.bulb.is_pending && !cam.capture.is_pending) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] inconsitent bulb mode detected",
                       mtp_device_name(device));
            if (device.hooks.end_bulb) {
                device.hooks.end_bulb(device);
            }
        }
        return false;
    default:
        // Any other response is a failure, so whatever is pending is finished as failed. Without
        // this, callers would wait for a result that no later event may bring. A video already
        // running is left alone.
        if (cam.capture.is_pending) {
            mtp_device_capture_finished(device, false);
        }
        end_pending_autofocus(device, false);
        if (cam.video.is_pending && cam.video.is_enabled == false) {
            mtp_device_video_finished(device, false, false);
        }
        return false;
    }
}

void mtp_nikon_poll_events(mtpdevice_t& device) {
    // The queued events are taken out and thrown away. The ones acted on come from GetEvent below,
    // and the queue would otherwise keep growing.
    if (device.pop_event_fn) {
        mtpdeviceevent_t dropped;
        while (device.pop_event_fn(dropped, device.user_data)) {
        }
    }
    // The photos not read yet are looked at while the camera is ready, as often as it is polled.
    if (mtp_nikon_check_device_state(device)) {
        read_unread_sdram(device);
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    // GetEvent is read whether or not the camera is ready; only the retries above depend on the
    // state.
    if (!mtp_device_read(device, buffer, OP_GetEvent, mtpparams_t{})) {
        return;
    }
    const u64 size = mtpbuffer_payload_size(buffer);
    u64 offset = 0;
    u16 count = 0;
    if (size < 2 || !mtpbuffer_read_u16(buffer, offset, count)) {
        return;
    }
    // After the two-byte count each record has six bytes, a 16-bit code and a 32-bit parameter.
    // The size was checked to be at least 2, so the subtraction cannot wrap. A payload of 20 bytes
    // holds (20 - 2) / 6 = 3 records.
    const u32 present = u32((size - 2) / 6);
    u32 records = count;
    if (count != present) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Nikon event size mismatch: %u (expected %u)",
                   mtp_device_name(device), unsigned(count), unsigned(present));
        // The smaller number wins, so the loop never goes past the data: a count of 5 with 3
        // records present handles 3, and a count of 2 with 3 present handles 2.
        records = count < present ? count : present;
    }
    for (u32 i = 0; i < records; ++i) {
        u16 code = 0;
        u32 param = 0;
        if (!mtpbuffer_read_u16(buffer, offset, code) || !mtpbuffer_read_u32(buffer, offset, param)) {
            break;
        }
        mtp_device_handle_event(device, code, params_of({param}));
    }
}

// The standard events and the SDRAM events can describe the same shot. While photos go to SDRAM
// the standard ones are ignored, so that a photo is not added, or a capture finished, through
// both.
void mtp_nikon_handle_event(mtpdevice_t& device, u16 code, u32 param) {
    switch (code) {
    case EVENT_ObjectAdded:
        if (!photos_arrive_in_sdram(device)) {
            mtp_device_object_added(device, param, false);
        }
        return;
    case EVENT_CaptureComplete:
        if (!photos_arrive_in_sdram(device) && device.camera.capture.is_pending) {
            mtp_device_capture_finished(device, true);
        }
        return;
    case EVENT_ObjectAddedInSdram: {
        // The event comes once: a photo whose ObjectInfo cannot be read now is read again later.
        const u32 handle = sdram_handle_of(device, param);
        if (device.nikon.sdram_handle != 0 &&
            (mtp_device_holds_handle(device, handle) || is_unread(device.nikon, handle))) {
            // The fixed handle still holds the photo before: this one follows once that is released.
            device.nikon.sdram_shots_waiting += 1;
        } else if (!mtp_device_object_added(device, handle, true)) {
            keep_unread(device, handle);
        }
        return;
    }
    case EVENT_CaptureCompleteRecInSdram:
        if (device.camera.capture.is_pending) {
            mtp_device_capture_finished(device, true);
        }
        return;
    default:
        return;
    }
}

// ---- captures and objects ----

bool mtp_nikon_capture_in_media(mtpdevice_t& device) {
    mtp_device_notify_owner(device);
    // The storage mode chosen by the Storage setting travels with the command, so this one hook
    // serves card and SDRAM captures alike.
    return mtp_device_command(device, OP_InitiateCaptureRecInMedia,
                              params_of({0xFFFFFFFF, device.nikon.storage_mode}));
}

bool mtp_nikon_capture_in_sdram(mtpdevice_t& device) {
    mtp_device_notify_owner(device);
    // Only mode 1 uses the SDRAM operation. In other modes the standard capture is sent.
    if (device.nikon.storage_mode == 1) {
        return mtp_device_command(device, OP_InitiateCaptureRecInSdram, params_of({0xFFFFFFFF}));
    }
    return mtp_device_command(device, OP_InitiateCapture, params_of({0, 0}));
}

bool mtp_nikon_start_bulb(mtpdevice_t& device) {
    // A bulb exposure starts as an ordinary capture and stays open until mtp_nikon_end_bulb.
    // Without a capture hook it fails at once.
    return device.hooks.capture && device.hooks.capture(device);
}

bool mtp_nikon_end_bulb(mtpdevice_t& device) {
    return mtp_device_command(device, OP_TerminateCapture, params_of({0, 0}));
}

bool mtp_nikon_autofocus(mtpdevice_t& device) {
    return mtp_device_command(device, OP_AfDrive, mtpparams_t{});
}

void mtp_nikon_complete_transfer(mtpdevice_t& device, u32 handle, bool transferred, bool ok) {
    if (transferred && !ok && listed_operation(device, OP_DeleteImagesInSdram)) {
        mtp_device_command(device, OP_DeleteImagesInSdram, params_of({handle}));
    }
}

// ---- cards and power ----

bool mtp_nikon_format_cards(mtpdevice_t& device) {
    if (!device.hooks.query_storage) {
        return false;
    }
    ArrayScope<u32> ids;
    if (!device.hooks.query_storage(device, ids)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query memory cards for camera",
                   mtp_device_name(device));
        return false;
    }
    bool any_card = false;
    for (const u32 id : ids)
        any_card = any_card || (id & 0xFFFF) != 0;
    if (!any_card) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] skipping formatting, no cards detected",
                   mtp_device_name(device));
        // Having no card is reported as success, since there is nothing to format.
        return true;
    }
    // The Storage setting's own choice (a pending "JPEG" included) is restored afterwards; without
    // RecordingMedia the Storage setting is left alone.
    MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    const bool has_media = storage.primary == PROP_RecordingMedia;
    // This must be read before the Card selection below, which can change both the pending choice
    // and the current index. A pending choice goes first because it is newer than the index the
    // camera last confirmed.
    const s32 chosen =
        device.nikon.pending_storage_index >= 0 ? device.nikon.pending_storage_index : storage.base->index;
    if (has_media) {
        mtp_nikon_storage_select(device, storage, STORAGEMODE_Card);
    }
    // ApplicationMode is off only while the cards are formatted. It is switched on again and the
    // storage choice restored even when formatting fails, so the session goes on as before.
    mtp_nikon_set_application_mode(device, false);
    const bool result = mtp_generic_format_listed_cards(device, ids);
    mtp_nikon_set_application_mode(device, true);
    // A negative index means there was no choice to go back to, and the setting then stays on
    // Card.
    if (has_media && chosen >= 0) {
        mtp_nikon_storage_select(device, storage, chosen);
    }
    return result;
}

bool mtp_nikon_query_storage(mtpdevice_t& device, array_t<u32>& ids) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetVendorStorageIDs, mtpparams_t{})) {
        return false;
    }
    u64 offset = 0;
    // The ids are filled only from a payload that was read; the result tells the caller whether
    // they can be used.
    return mtpbuffer_read_u32_array(buffer, offset, ids);
}

void mtp_nikon_update_battery(mtpdevice_t& device) {
    mtppropertyinfo_t* level = mtp_device_property_updated(device, PROP_BatteryLevel, false);
    mtppropertyinfo_t* dcin = mtp_device_property_updated(device, PROP_ExternalDCIN, false);
    s32 level_value = 0;
    s32 dcin_value = 0;
    if (!level || !dcin || !mtp_device_integer_value(device, *level, level_value) ||
        !mtp_device_integer_value(device, *dcin, dcin_value)) {
        // Both values are needed, so if either is missing the source is unknown and the level 0,
        // rather than a level from one property with a guessed source.
        camera_set_battery(device, POWERSOURCE_Unknown, 0);
        return;
    }
    // Zero in the external power property means the camera runs on its battery; any other value
    // counts as mains. The level is passed on in both cases.
    camera_set_battery(device, dcin_value == 0 ? POWERSOURCE_Battery : POWERSOURCE_AC, level_value);
}

} // namespace qm
