// The handlers of the camera, photo and counter requests another node (or an outside program through
// the external API) sends to this grid. Each one reads the request's fields, turns the selection's
// keys into this catalogue's ids and runs the same route function the local user's action runs; while
// it is served, the send filter lets that function reach only this computer's camera thread, and the
// request is answered when everything passed on has been answered.
// - A request without data, with a selection that does not decode or without a required value is
//   refused: its sender gets a nack.
// - An enumeration name the program does not know is acknowledged and nothing is done.
// - GetCamera is answered here from the catalogue; it is never passed on.

#include "grid_common.h"

#include "qm/camera/camera.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/msgnames.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridbackup.h"
#include "qm/grid/gridcamera.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/schema/schema_context.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qm {

namespace {

// Logs why a request was refused.
// The camera selection of a request; false (logged) when the request has no data or its selection
// does not decode to a usable one.
bool read_cameras(grid_t& grid, const msg_t* request, CameraSelection& selection) {
    // Split in two steps because the decoder needs a data object: a request without one is refused
    // before anything is decoded. On false the caller must not use the selection; the refusal has
    // already been logged, so the caller has nothing to add but the nack.
    const msgdata_t* data = msg_data(request);
    if (!data) {
        refuse(grid, request, "no data");
        return false;
    }
    // The || tests isValid() only after a successful decode. Both failures give the same reason in
    // the log, so the text does not tell an undecodable selection from a decoded but invalid one.
    if (!grid_read_camera_selection(grid, data, selection) || !selection.isValid()) {
        refuse(grid, request, "no usable camera selection");
        return false;
    }
    return true;
}

// The photo counterpart of read_cameras, with the same contract: true means the request has data
// and the selection is valid, which lets callers use msg_data(request) afterwards without testing
// it again.
bool read_photos(grid_t& grid, const msg_t* request, PhotoSelection& selection) {
    const msgdata_t* data = msg_data(request);
    if (!data) {
        refuse(grid, request, "no data");
        return false;
    }
    if (!grid_read_photo_selection(grid, data, selection) || !selection.isValid()) {
        refuse(grid, request, "no usable photo selection");
        return false;
    }
    return true;
}

// A required value of the request's root object; false (logged) when absent or unreadable.
template <typename T, typename Find>
bool read_value(grid_t& grid, const msg_t* request, u16 field, T& out, Find find) {
    // The data is tested here again because handle_s32 and handle_counter come here without
    // reading a selection first. In the handlers that do read one, this test has already passed.
    const msgdata_t* data = msg_data(request);
    if (!data) {
        refuse(grid, request, "no data");
        return false;
    }
    // The nullptr stands for the root object, so a field nested deeper in the request is not what
    // this lookup is for. Find is one of the msgdata_find_* functions, and its output type has to
    // match T.
    if (!find(data, nullptr, field, out)) {
        // Logged here and not through refuse() because the text names the missing field.
        // grid_may_warn limits the log line alone: the function returns false either way, so a
        // sender that repeats a bad request gets its nack each time even when the log stays quiet.
        if (grid_may_warn(grid, grid.handler_requestnode, LOGCATEGORY_Camera, "refused GRID requests"))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "refused GRID request %s: missing %s",
                       string_cstr(msg_id_name(msg_id(request))), string_cstr(msg_field_name(field)));
        return false;
    }
    return true;
}

// These wrappers pair a C++ type with the finder for the same message type. T is deduced from the
// out parameter, so a finder of another type would not compile or would need a conversion that a
// reference does not allow.
bool read_s32(grid_t& grid, const msg_t* request, u16 field, s32& out) {
    return read_value(grid, request, field, out, msgdata_find_s32);
}
bool read_u32(grid_t& grid, const msg_t* request, u16 field, u32& out) {
    return read_value(grid, request, field, out, msgdata_find_u32);
}
bool read_s64(grid_t& grid, const msg_t* request, u16 field, s64& out) {
    return read_value(grid, request, field, out, msgdata_find_s64);
}
bool read_bool(grid_t& grid, const msg_t* request, u16 field, bool& out) {
    return read_value(grid, request, field, out, msgdata_find_bool);
}
// The text refers into the request, which lives while its handler runs.
// A text longer than the catalogue takes is refused.
bool read_text(grid_t& grid, const msg_t* request, u16 field, string_t& out) {
    // A missing text has been logged by read_value, so this path returns without a second message.
    // Because out still points into the request, anything a route keeps beyond the handler must be
    // its own copy.
    if (!read_value(grid, request, field, out, msgdata_find_str_ref)) return false;
    // The limit is inclusive and counted in bytes, not characters: a text of exactly
    // GRID_MAX_TEXT_BYTES passes, one byte more is refused. An empty text passes too, since its
    // length is 0.
    if (string_length(out) <= GRID_MAX_TEXT_BYTES) return true;
    refuse(grid, request, "a text is too long");
    return false;
}

// An enumeration name the program does not know: acknowledged, nothing done. Told of once a minute
// per network node (grid_may_warn).
void ignore_name(grid_t& grid, const msg_t* request, const string_t& name) {
    // Returns nothing and leaves the caller's ok at true, which is what turns an unknown name into
    // an acknowledgement. The temporary string from loggable() lives until log_printf returns, so
    // its c_str() is valid for the whole call.
    if (grid_may_warn(grid, grid.handler_requestnode, LOGCATEGORY_Camera, "GRID requests with unknown names"))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "ignoring GRID request %s: unknown name \"%s\"",
                   string_cstr(msg_id_name(msg_id(request))), loggable(name).c_str());
}

// ---- camera requests ----

// Requests whose only field is the camera selection.
template <void (*Route)(grid_t&, const CameraSelection&)>
void handle_selection(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    // The route is a template argument, not a stored pointer, so each instance is a plain function
    // with the signature the handler table expects and needs no state of its own.
    CameraSelection selection;
    const bool ok = read_cameras(grid, request, selection);
    if (ok) Route(grid, selection);
    // Reached on the refused path as well as the good one: each handler must give its task back
    // exactly once, or the request would stay unanswered. It follows the route so that the request
    // cannot be answered before the route has passed on its messages.
    grid_task_release(grid, task, ok);
}

// Requests with a camera selection and the flag Enable.
template <void (*Route)(grid_t&, const CameraSelection&, bool)>
void handle_enable(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    bool enable = false;
    // The && stops at the first failure, so a request with several faults is logged with one
    // reason, and Enable is not looked up when the selection is bad. The initial false therefore
    // does not act as a default: without Enable the route is not run.
    const bool ok =
        read_cameras(grid, request, selection) && read_bool(grid, request, GRIDFIELD_Enable, enable);
    if (ok) Route(grid, selection, enable);
    grid_task_release(grid, task, ok);
}

// Requests with a camera selection and one S32 value.
template <u16 Field, void (*Route)(grid_t&, const CameraSelection&, s32)>
void handle_selection_s32(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    s32 value = 0;
    // The value goes to the route as sent; no range is checked here, so limits on a zoom position,
    // latch or trigger index are up to the route.
    const bool ok = read_cameras(grid, request, selection) && read_s32(grid, request, Field, value);
    if (ok) Route(grid, selection, value);
    grid_task_release(grid, task, ok);
}

// Requests with one S32 value and no selection.
template <u16 Field, void (*Route)(grid_t&, s32)>
void handle_s32(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    // No selection is read, so read_s32 is also what catches a request without data.
    s32 value = 0;
    const bool ok = read_s32(grid, request, Field, value);
    if (ok) Route(grid, value);
    grid_task_release(grid, task, ok);
}

// Requests with neither fields nor a way to fail.
template <void (*Route)(grid_t&)>
void handle_plain(grid_t& grid, gridnode_t&, const msg_t*, gridtask_t* task) {
    // The request parameter is unnamed because nothing in it is read: fields sent along have no
    // effect, and the handler itself has no reason to refuse.
    Route(grid);
    grid_task_release(grid, task, true);
}

// Requests with a camera selection and an enumeration name: an unknown name is acknowledged.
template <typename Enum, u16 Field, Enum (*FromString)(const string_t&), Enum Count,
          void (*Route)(grid_t&, const CameraSelection&, Enum)>
void handle_named(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    string_t name{};
    // ok covers the presence and length of the name, not its meaning. A missing name is a nack, a
    // name that is present but unknown is an ack.
    const bool ok = read_cameras(grid, request, selection) && read_text(grid, request, Field, name);
    if (ok) {
        const Enum value = FromString(name);
        // Relies on FromString giving Count or a higher value for a name it does not know. With
        // three known names, 0 to 2 reach the route and 3 ends in ignore_name. A new FromString
        // passed to this template must keep to that.
        if (value >= Count)
            ignore_name(grid, request, name);
        else
            Route(grid, selection, value);
    }
    grid_task_release(grid, task, ok);
}

// Both the bulb time and the photo origin are optional: a request with just a camera selection is
// complete and is passed to the route with -1 and an empty origin.
void handle_shoot(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    const bool ok = read_cameras(grid, request, selection);
    if (ok) {
        const msgdata_t* data = msg_data(request);
        s64 bulb = -1;
        // Set again after a failed lookup so that the route gets -1 for "not given", whatever the
        // lookup left in the variable. The same pattern is used for DeleteFiles.
        if (!msgdata_find_s64(data, nullptr, GRIDFIELD_BulbTimer, bulb)) bulb = -1;
        string_t origin{};
        const bool hasOrigin = msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoOrigin, origin);
        // A text longer than GRID_MAX_TEXT_BYTES is not refused here, as the origin is looked up
        // directly and not through read_text.
        gridtask_shoot(grid, selection, bulb, hasOrigin ? origin : empty_string());
    }
    grid_task_release(grid, task, ok);
}

// Both coordinates are required: a request with X but no Y is refused as a whole, so the position
// is not moved along one axis alone.
void handle_liveview_position(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    s32 x = 0;
    s32 y = 0;
    const bool ok = read_cameras(grid, request, selection) &&
                    read_s32(grid, request, CAMFIELD_CameraLiveviewPositionX, x) &&
                    read_s32(grid, request, CAMFIELD_CameraLiveviewPositionY, y);
    if (ok) gridtask_liveview_position(grid, selection, x, y);
    grid_task_release(grid, task, ok);
}

// The property's name is checked against the known types, but its value is passed on as text,
// limited in length alone. An unknown type is acknowledged without looking at what the value says.
void handle_set_property(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    string_t name{};
    string_t value{};
    const bool ok = read_cameras(grid, request, selection) &&
                    read_text(grid, request, CAMFIELD_CameraPropertyType, name) &&
                    read_text(grid, request, CAMFIELD_CameraPropertyValue, value);
    if (ok) {
        const CameraPropertyType type = CameraPropertyType_from_string(name);
        // Uses the property type's own validity test where handle_named compares with a Count,
        // which is one reason this handler is written out instead of being an instance of that
        // template. The other is the second field.
        if (!CameraPropertyType_is_valid(type))
            ignore_name(grid, request, name);
        else
            gridtask_set_property(grid, selection, type, value);
    }
    grid_task_release(grid, task, ok);
}

// Like handle_set_property, but with a signed step in place of a value, so the sender need not
// know the current setting. The step is required, and its size and sign go to the route unchecked.
void handle_increment_property(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    string_t name{};
    s32 step = 0;
    const bool ok = read_cameras(grid, request, selection) &&
                    read_text(grid, request, CAMFIELD_CameraPropertyType, name) &&
                    read_s32(grid, request, CAMFIELD_CameraPropertyStep, step);
    if (ok) {
        const CameraPropertyType type = CameraPropertyType_from_string(name);
        if (!CameraPropertyType_is_valid(type))
            ignore_name(grid, request, name);
        else
            gridtask_increment_property(grid, selection, type, step);
    }
    grid_task_release(grid, task, ok);
}

// The offset is a signed 64-bit number and is required. An offset of 0 that was sent is a normal
// value and reaches the route, while a missing one is refused, so the initial 0 is not mistaken
// for it.
void handle_sync_clocks(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    s64 offset = 0;
    const bool ok = read_cameras(grid, request, selection) &&
                    read_s64(grid, request, CAMFIELD_CameraDateTimeOffset, offset);
    if (ok) gridtask_sync_clocks(grid, selection, offset);
    grid_task_release(grid, task, ok);
}

// Either rate may be left out, but not both. ok is not const here because this last condition is
// found after the selection has been accepted.
void handle_liveview_fps(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    bool ok = read_cameras(grid, request, selection);
    if (ok) {
        const msgdata_t* data = msg_data(request);
        s32 fps = -1;
        s32 video = -1;
        const bool hasFps = msgdata_find_s32(data, nullptr, CAMFIELD_CameraLiveviewFPS, fps);
        const bool hasVideo = msgdata_find_s32(data, nullptr, CAMFIELD_CameraLiveviewVideoFPS, video);
        // Presence decides, not the value. A request with just a video rate of 30 calls the route
        // with -1 and 30, -1 marking the rate that was not given; a request with neither is
        // refused.
        ok = hasFps || hasVideo;
        if (ok)
            gridtask_liveview_fps(grid, selection, hasFps ? fps : -1, hasVideo ? video : -1);
        else
            refuse(grid, request, "neither live view rate given");
    }
    grid_task_release(grid, task, ok);
}

// GetCamera: the reply carries one CameraInfo object per selected camera, every field group and
// every setting's value and range, and the local node's key for the cameras of this computer.
void handle_get_camera(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    if (!read_cameras(grid, request, selection)) {
        grid_task_release(grid, task, false);
        return;
    }
    // The selection is resolved to ids before the builder is locked, which keeps that work out of
    // the locked stretch.
    std::vector<CameraId> ids;
    grid_camera_ids(grid, selection, ids);
    const SchemaContext schema;
    // One bit per property, all set: with 4 properties this would be (1 << 4) - 1 = 15, binary
    // 1111. The shift is on 32 bits, so the form holds while CAMERA_NUM_PROPERTIES is below 32.
    const u32 everySetting = (1u << CAMERA_NUM_PROPERTIES) - 1;
    // The builder belongs to the grid and is shared, so it stays locked from the first write until
    // the reply has been handed over. There is no return between here and the unlock; failures are
    // carried in built instead, and a new early exit would leave the builder locked.
    msgbuilder_lock(grid.builder);
    bool built = grid_msg_begin(grid, grid.builder, CAMMSG_GetCamera) &&
                 msgbuilder_begin(grid.builder, CAMFIELD_CameraInfo, MSGDATATYPE_Array);
    for (CameraId id : ids) {
        // After a failed write nothing more is added: the message is abandoned as a whole and the
        // sender gets a nack, not a shortened list.
        if (!built) break;
        // Ids that are not valid are skipped without failing the reply, so it may hold fewer
        // objects than the selection named. If none is left, the array is empty and the request is
        // still acknowledged.
        if (!id.isValid()) continue;
        built = msgbuilder_begin(grid.builder, CAMFIELD_CameraInfo, MSGDATATYPE_Object) &&
                grid_write_camera(grid, id, grid.builder, ~0u, everySetting, everySetting);
        // The key is left out while this node has no address, and for cameras of other nodes. In
        // those cases built keeps its value, so a missing key is not an error.
        if (built && string_not_empty(grid.local_address) &&
            grid_is_local_node_id(grid, schema.findNodeIdByCameraId(id)))
            built = msgbuilder_add_str(grid.builder, GRIDFIELD_NodeKey, grid.local_address);
        // Closes this camera's object. The begin and end calls must pair up: one end per object
        // here, and one for the array after the loop.
        built = built && msgbuilder_end(grid.builder, nullptr);
    }
    msg_t* reply = nullptr;
    // The end of the array comes before the end of the message. Each step runs only if the earlier
    // ones succeeded, so reply is used only when the whole message was built.
    built = built && msgbuilder_end(grid.builder, nullptr) &&
            grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply);
    if (built) grid_send_ack(grid, request, reply);
    msgbuilder_unlock(grid.builder);
    // The error is logged and the nack sent after the unlock, since neither needs the builder.
    if (!built) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to build GRID reply: %s",
                   string_cstr(msg_id_name(CAMMSG_GetCamera)));
        grid_send_nack(grid, request, nullptr);
    }
    // Answered here: the task's own answer is not sent.
    task_decr(task, !built);
}

// ---- photo requests ----

template <void (*Route)(grid_t&, const PhotoSelection&)>
void handle_photos(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    // Same flow as handle_selection, with photos: read, route if valid, release in both cases.
    PhotoSelection selection;
    const bool ok = read_photos(grid, request, selection);
    if (ok) Route(grid, selection);
    grid_task_release(grid, task, ok);
}

// The requests that name one camera or photo: their selection must be Single.
bool require_single(grid_t& grid, const msg_t* request, bool single) {
    // Belongs after read_cameras or read_photos in the && chain, because the mode it is given
    // means something only once the selection has been decoded. It is what entitles the caller to
    // use selection.cameraId or selection.photoId.
    if (!single) refuse(grid, request, "the selection is not Single");
    return single;
}

// A name is for one camera, so a selection of another mode is refused even if it would come down
// to a single camera.
void handle_rename_camera(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    string_t name{};
    const bool ok = read_cameras(grid, request, selection) &&
                    require_single(grid, request, selection.mode == CAMERASELECTION_Single) &&
                    read_text(grid, request, CAMFIELD_CameraName, name);
    if (ok) gridtask_rename_camera(grid, selection.cameraId, name);
    grid_task_release(grid, task, ok);
}

// Unlike a name, a group may be shared, so the whole selection is passed on and no Single mode is
// demanded. An empty group text is not refused here.
void handle_camera_group(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    CameraSelection selection;
    string_t group{};
    const bool ok =
        read_cameras(grid, request, selection) && read_text(grid, request, CAMFIELD_CameraGroup, group);
    if (ok) gridtask_set_camera_group(grid, selection, group);
    grid_task_release(grid, task, ok);
}

// The new name arrives in the PhotoComputedName field, and the photo comes from the Single
// selection's photoId.
void handle_rename_photo(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    PhotoSelection selection;
    string_t name{};
    const bool ok = read_photos(grid, request, selection) &&
                    require_single(grid, request, selection.mode == PHOTOSELECTION_Single) &&
                    read_text(grid, request, CAMFIELD_PhotoComputedName, name);
    if (ok) gridtask_rename_photo(grid, selection.photoId, name);
    grid_task_release(grid, task, ok);
}

// DeleteFiles is optional and counts as true when absent.
void handle_delete(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    PhotoSelection selection;
    const bool ok = read_photos(grid, request, selection);
    if (ok) {
        bool files = true;
        // Files are therefore kept only if the request says false explicitly. A caller that wants
        // to remove just the catalogue entries must send the flag.
        if (!msgdata_find_bool(msg_data(request), nullptr, GRIDFIELD_DeleteFiles, files)) files = true;
        gridtask_delete_photos(grid, selection, files);
    }
    grid_task_release(grid, task, ok);
}

// Rates a single photo. The rating is read as unsigned, so there is no negative case to handle,
// and one that is too high is lowered instead of refused.
void handle_photo_rating(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    PhotoSelection selection;
    u32 rating = 0;
    const bool ok = read_photos(grid, request, selection) &&
                    require_single(grid, request, selection.mode == PHOTOSELECTION_Single) &&
                    read_u32(grid, request, CAMFIELD_PhotoRating, rating);
    // 3 stays 3, and 9 becomes 5. The comparison is made before the conversion to s32: a value
    // such as 4294967295 would otherwise become -1 and slip under the limit.
    if (ok) gridtask_set_photo_rating(grid, selection.photoId, rating > 5 ? 5 : s32(rating));
    grid_task_release(grid, task, ok);
}

// ---- counter requests ----

// A number above GRID_MAX_COUNTER is refused: the route changes nothing and the sender gets a nack.
template <u16 Field, bool (*Route)(grid_t&, u32)>
void handle_counter(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    u32 number = 0;
    // The route is the one that judges the number, and its result becomes part of ok. It is not
    // called when the field is missing, so the initial 0 cannot reset a counter.
    const bool ok = read_u32(grid, request, Field, number) && Route(grid, number);
    grid_task_release(grid, task, ok);
}

// Puts a handler into the slot of its message id, replacing what was there. Ids and slots differ:
// grid_handler_index translates one to the other and gives a negative index for an id without a
// slot.
void set_request(gridhandlers_t& table, u16 id, gridrequest_fn handler) {
    const s32 index = grid_handler_index(id);
    QM_ASSERT(index >= 0);
    // Tested again after the assertion because a build without assertions would otherwise write
    // before the start of the table.
    if (index >= 0) table.request[index] = handler;
}

} // namespace

// Fills the table's slots for these requests; the handlers themselves run later, when a request
// arrives. A new request needs an id that grid_handler_index knows and a handler that releases its
// task on each path. Where a template fits, the field and route given here are all that is needed.
void grid_add_camera_handlers(gridhandlers_t& table) {
    // Camera requests.
    set_request(table, CAMMSG_DetectCameras, handle_plain<gridtask_detect_cameras>);
    set_request(table, CAMMSG_Connect, handle_selection<gridtask_connect>);
    set_request(table, CAMMSG_Disconnect, handle_selection<gridtask_disconnect>);
    set_request(table, CAMMSG_Shoot, handle_shoot);
    set_request(table, CAMMSG_Autofocus, handle_selection<gridtask_autofocus>);
    set_request(table, CAMMSG_Identify, handle_selection<gridtask_identify>);
    set_request(table, CAMMSG_LiveviewFocus,
                handle_named<FocusStep, CAMFIELD_CameraLiveviewFocusStep, FocusStep_from_string,
                             FOCUSSTEP_Count, gridtask_liveview_focus>);
    set_request(table, CAMMSG_LiveviewPosition, handle_liveview_position);
    set_request(table, CAMMSG_EnableLiveview, handle_enable<gridtask_enable_liveview>);
    set_request(table, CAMMSG_EnableLiveviewZoom, handle_enable<gridtask_enable_liveview_zoom>);
    set_request(table, CAMMSG_EnableLiveviewDOF, handle_enable<gridtask_enable_liveview_dof>);
    set_request(table, CAMMSG_EnableVideo, handle_enable<gridtask_enable_video>);
    set_request(table, CAMMSG_SetProperty, handle_set_property);
    set_request(table, CAMMSG_Format, handle_selection<gridtask_format_cards>);
    set_request(table, CAMMSG_SyncClocks, handle_sync_clocks);
    set_request(table, CAMMSG_CheckClocks, handle_selection<gridtask_check_clocks>);
    set_request(table, CAMMSG_LiveviewFPS, handle_liveview_fps);
    set_request(table, CAMMSG_SetShutterButton,
                handle_named<ShutterButton, CAMFIELD_CameraShutterButton, ShutterButton_from_string,
                             SHUTTERBUTTON_Count, gridtask_set_shutter_button>);
    set_request(table, CAMMSG_IncrementProperty, handle_increment_property);
    set_request(table, CAMMSG_GetCamera, handle_get_camera);
    set_request(table, CAMMSG_PowerZoomPosition,
                handle_selection_s32<CAMFIELD_CameraPowerZoomPosition, gridtask_power_zoom_position>);
    set_request(table, CAMMSG_PowerZoomDirection,
                handle_named<ZoomStep, CAMFIELD_CameraPowerZoomDirection, ZoomStep_from_string,
                             ZOOMSTEP_Count, gridtask_power_zoom_direction>);
    set_request(table, CAMMSG_PowerZoomStop, handle_selection<gridtask_power_zoom_stop>);
    set_request(table, CAMMSG_EngageLatch,
                handle_selection_s32<CAMFIELD_CameraLatchIndex, gridtask_engage_latch>);
    // Release and cancel take the latch index without cameras, whereas EngageLatch takes both. The
    // trigger is the other way round at its start: it is engaged with a selection alone, and the
    // interval comes with the release.
    set_request(table, CAMMSG_ReleaseLatch, handle_s32<CAMFIELD_CameraLatchIndex, gridtask_release_latch>);
    set_request(table, CAMMSG_CancelLatch, handle_s32<CAMFIELD_CameraLatchIndex, gridtask_cancel_latch>);
    set_request(table, CAMMSG_EngageTrigger, handle_selection<gridtask_engage_trigger>);
    set_request(table, CAMMSG_ReleaseTrigger,
                handle_s32<CAMFIELD_CameraTriggerInterval, gridtask_release_trigger>);
    set_request(table, CAMMSG_CancelTrigger, handle_plain<gridtask_cancel_trigger>);
    set_request(table, CAMMSG_ImportPhotos, handle_selection<gridtask_import_photos>);
    set_request(table, CAMMSG_RenameCamera, handle_rename_camera);
    set_request(table, CAMMSG_SetCameraGroup, handle_camera_group);
    set_request(table, CAMMSG_SetCameraOrientation,
                handle_named<Orientation, CAMFIELD_CameraOrientation, Orientation_from_string,
                             ORIENTATION_Count, gridtask_set_camera_orientation>);
    set_request(table, CAMMSG_SetCameraTriggerIndex,
                handle_selection_s32<CAMFIELD_CameraTriggerIndex, gridtask_set_camera_trigger_index>);

    // Photo requests.
    set_request(table, CAMMSG_Download, handle_photos<gridtask_download>);
    // These share handle_photos because the selection is all they carry. Requests with a further
    // field, such as a new name, have handlers of their own.
    set_request(table, CAMMSG_Reshoot, handle_photos<gridtask_reshoot>);
    set_request(table, CAMMSG_RenamePhoto, handle_rename_photo);
    set_request(table, CAMMSG_Delete, handle_delete);
    set_request(table, CAMMSG_Transfer, handle_photos<gridtask_check_transfers>);
    set_request(table, CAMMSG_SetPhotoRating, handle_photo_rating);
    // Backup, its reply and CancelBackup, beside the backup queue.
    grid_add_backup_handlers(table);

    // Counter requests.
    set_request(table, CAMMSG_SetSequenceNum,
                handle_counter<CAMFIELD_PhotoSequenceNum, gridtask_set_sequence_num>);
    // Both setters go through handle_counter and can be refused for their number, while
    // SyncBatchNum carries no number and uses handle_plain.
    set_request(table, CAMMSG_SetBatchNum, handle_counter<CAMFIELD_PhotoBatchNum, gridtask_set_batch_num>);
    set_request(table, CAMMSG_SyncBatchNum, handle_plain<gridtask_sync_batch_num>);
}

} // namespace qm
