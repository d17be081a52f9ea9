#pragma once
// The PTP device of one camera: the camera record, the transport operations it talks through, the
// driver hook table, the DeviceInfo, the camera's property entries and settings, and the session
// state (open, connected, tasks, requests, timers, counters).
// - The owner (the transport device) initialises, opens, connects, updates once per cycle and closes
//   or loses the device on the camera thread. The record has no lock; while the owner hands it to a
//   download or latch thread for one job, the camera thread keeps off it.
// - Drivers reach the camera only through the three transaction primitives and the property
//   operations below, and report back through the notifications and camera setters.
// - Every log line of the device is in the Camera category and starts with the camera's serial
//   number and "] ".

#include "qm/camera/camera.h"
#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/core/time.h"
#include "qm/mtp/canon/mtpcanonstate.h"
#include "qm/mtp/sony/mtpsonystate.h"
#include "qm/mtp/sony/mtpumcstate.h"
#include "qm/mtp/fujifilm/mtpfujifilmstate.h"
#include "qm/mtp/sigma/mtpsigmastate.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/mtpdevicehooks.h"
#include "qm/mtp/mtpproperty.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace qm {

struct mtpbuffer_t;
struct mtpdevice_t;
struct mtpobject_t;
struct mtpobjectinfo_t;
struct mtppropertyinfo_t;
struct MtpValue;

// Operation parameters, and the same block for response parameters: count, then up to eight values.
struct mtpparams_t {
    u32 count = 0;
    u32 values[8] = {};
};

// One event a camera sent: its code and its first parameter (0 when it had none).
struct mtpdeviceevent_t {
    u16 code = 0;
    u32 param = 0;
};

// A finished device task as the owner collects it after a cycle.
struct mtpdevicetask_t {
    s32 task_id = 0;
    s32 result = 0; // 1 success, 0 failure
};

// A queued download.
struct mtpdevicedownload_t {
    s32 task_id = 0; // 0: nobody waits for it
    mtpobject_t* object = nullptr;
    u8 delete_after_download = 0;
};

// The transport operations handed to the device at open; `user` is the transport's own context.
// Each returns the 16-bit PTP response code (0x2002 when the transport is closed or lost) and stores
// the transaction id it used (0 where it has none).
using mtp_command_fn = u16 (*)(MtpProtocol protocol, u16 code, const mtpparams_t& params,
                               mtpparams_t& response, u32& transaction_id, void* user);
using mtp_read_fn = u16 (*)(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                            u32& transaction_id, mtpbuffer_t& data, void* user);
using mtp_write_fn = u16 (*)(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                             u32& transaction_id, mtpbuffer_t& data, void* user);
using mtp_has_event_fn = bool (*)(void* user);
using mtp_pop_event_fn = bool (*)(mtpdeviceevent_t& event, void* user);
using mtp_engage_latch_fn = void (*)(s32 latch_index, void* user);

// PTP response codes the device itself tells apart.
enum : u16 {
    MTPRESPONSE_TriggerLatchCancelled = 0x0001,
    MTPRESPONSE_OK = 0x2001,
    MTPRESPONSE_GeneralError = 0x2002,
    MTPRESPONSE_SessionNotOpen = 0x2003,
};

// Bits of request_flags: work asked of the next update cycle.
enum : u32 {
    MTPREQUEST_DeviceInfo = 0x20,
    MTPREQUEST_Properties = 0x40,
    MTPREQUEST_PropertyRanges = 0x80,
    MTPREQUEST_Battery = 0x100,
    MTPREQUEST_Cards = 0x20000,
};

// The device's vendor when none was detected, and its model when none was.
enum : u8 { MTPDEVICE_VendorNone = 6 };
enum : u16 { MTPDEVICE_ModelNone = 184 };
// storage_mode until the Storage setting reports one.
enum : u8 { MTPDEVICE_StorageNotSet = 4 };

// The Nikon driver's state of one device. mtp_device_init gives it these initial values; the device
// core never reads it.
struct mtpnikon_t {
    s32 lv_offset = -1;     // the JPEG frame's offset in GetLiveViewImage data; -1: search for it
    s32 lv_header_pos = -1; // the live view header's offset in that data
    bool video_started_liveview = false;
    bool in_appmode = false;        // an ApplicationMode write is under way
    bool storage_locked = false;    // Storage is read-only while live view or a movie needs the medium
    s32 pending_storage_index = -1; // a Storage choice the camera cannot take directly; -1 none
    u8 storage_mode = 3;            // the last RecordingMedia value: 0 card, 1 SDRAM, 2 both, 3 none yet
    u16 device_state = 0x2001;      // the last DeviceReady response
    u32 sdram_handle = 0;           // the handle of photos announced in SDRAM; 0: the event's own
    // Photos in SDRAM whose ObjectInfo could not be read yet, by handle: read again at each poll
    // until read or reported gone (at most a few dozen are kept).
    std::vector<u32> unread_sdram{};
    // With a fixed sdram_handle: photos announced while the handle still held an unreleased photo,
    // each read once the one before it is released.
    u32 sdram_shots_waiting = 0;
    bool probing_sdram = false;  // a look at an SDRAM handle is under way
    u16 sdram_look_response = 0; // the error response of that look (OK when it had none)
    s32 saved_af_area = -1;
    s32 lv_image_size = -1;
    s32 lv_zoom_value = -1;
    u16 lv_header[8] = {};
    u16 af_area[13] = {};
};

// A command sent while the device deferred its log line (mtpdevice_t::defer_command_log).
struct mtpdeferredcommand_t {
    u16 operation = 0;
    mtpparams_t params{};
};
constexpr u32 MTP_MAX_DEFERRED_COMMANDS = 4;

struct mtpdevice_t {
    camera_t camera{};

    // ---- owner link (set by open) ----
    void* user_data = nullptr;
    mtp_command_fn command_fn = nullptr;
    mtp_read_fn read_fn = nullptr;
    mtp_write_fn write_fn = nullptr;
    mtp_has_event_fn has_events_fn = nullptr;
    mtp_pop_event_fn pop_event_fn = nullptr;
    mtp_engage_latch_fn notify_owner = nullptr; // the owner's latch callback

    mtpdevicehooks_t hooks{};
    mtpdeviceinfo_t device_info{};
    bool serial_missing = false; // the DeviceInfo serial number was empty before normalisation

    u8 vendor = MTPDEVICE_VendorNone; // MtpVendor
    u16 model = MTPDEVICE_ModelNone;
    u8 protocol = MTPPROTOCOL_Standard; // MtpProtocol

    bool is_open = false; // connected
    bool refresh_requested = false;
    bool import_requested = false;
    bool relink_pending = false;
    bool import_pending = false;

    std::vector<s64> relink_photo_ids; // catalogue ids of the photos the next relink looks for

    bool has_communication_issues = false; // sticky until the next hook reset
    bool fast_poll = false;                // a task runs
    bool connect_after_open = false;

    s64 poll_interval_ms = 0;
    s64 video_interval_ms = 1000;
    u64 partial_transfer_size = 31457280;
    s32 sensor_width = 0; // from the catalogue's camera model row
    s32 sensor_height = 0;

    timer_t poll_timer{};
    timer_t battery_timer{};
    timer_t liveview_status_timer{};
    timer_t liveview_image_timer{};
    timer_t video_status_timer{};
    timer_t bulb_timer{};
    timer_t autofocus_timer{};
    timer_t video_elapsed{};

    s32 minor_errors = 0;
    s32 fatal_errors = 0;
    s32 zero_reads = 0;
    s32 photos_since_last_capture = 0;

    s32 task_id = 0;
    string_t task_name{};
    bool task_pending = false;
    bool identify_pending = false;
    bool liveview_wanted = false;
    bool liveview_zoom_wanted = false;

    u32 update_flags = 0;  // CAMERAUPDATEFLAG_* the owner publishes
    u32 request_flags = 0; // MTPREQUEST_*
    u32 property_value_updates = 0;
    u32 property_range_updates = 0;

    s32 latch_index = -1;
    u32 last_transaction_id = 0;
    // While set, the "sent PTP command" lines of the commands that succeed wait here (up to
    // MTP_MAX_DEFERRED_COMMANDS; later ones are written at once) until mtp_device_write_deferred_log:
    // a Shoot of many cameras starts every capture before it writes a line.
    bool defer_command_log = false;
    u32 num_deferred_commands = 0;
    mtpdeferredcommand_t deferred_commands[MTP_MAX_DEFERRED_COMMANDS]{};
    u8 storage_mode = MTPDEVICE_StorageNotSet; // StorageMode
    mtpobject_t* reshoot_object = nullptr;
    string_t saved_drive_mode{};

    array_t<u16> refresh_codes{};
    array_t<mtpdeviceevent_t> events{};
    std::unordered_map<u16, mtppropertyinfo_t*> properties;
    // Advances each time the property entries are freed: pointers into them kept from before are void.
    u32 property_entries_made = 0;
    MtpProperty camera_properties[CAMERA_NUM_PROPERTIES];

    // Every object the device knows, owned, each at its owner_index; found by photo key and by handle.
    array_t<mtpobject_t*> objects_list{};
    std::unordered_map<std::string, mtpobject_t*> objects_by_key;
    std::unordered_map<u32, mtpobject_t*> objects_by_handle;
    array_t<mtpobject_t*> changed_objects{};
    array_t<mtpdevicetask_t> completed_tasks{};
    // Objects in camera memory first (arrival order), then card objects (arrival order).
    array_t<mtpdevicedownload_t> pending_downloads{};
    // The last enumeration of the cards (owned), sorted by capture date, then handle; emptied at connect.
    array_t<mtpobjectinfo_t*> card_objects{};
    // The cards are being listed: a read the camera refuses is no communication failure.
    bool listing_card = false;
    // A read of this connection's listing was refused (its Warning is logged; not tried again until
    // the next connect).
    bool card_unlisted = false;
    // The one camera-memory photo whose download failed and that stays on the camera until a later
    // try saves it (null: none). While it is held no other camera-memory photo is downloaded.
    mtpobject_t* held_object = nullptr;
    // Its bytes when they arrived whole and only the save failed (empty otherwise): the next try
    // saves them without a second transfer. Kept only while the photos held over every device of
    // the process stay within their bound (mtp_held_bytes_limit); `held_counted` is what this
    // device's bytes count against it.
    mtpbuffer_t held_bytes{};
    u64 held_counted = 0;
    // Queues the held photo again when it runs out: 10 s, doubling up to 5 minutes, back to 10 s
    // after any saved download.
    timer_t retry_timer{};
    s64 retry_interval_s = 10;

    mtpnikon_t nikon{};
    mtpcanon_t canon{};       // the Canon driver's state (mtpcanon_init at init, mtpcanon_term at term)
    mtpsony_t sony{};         // the Sony Alpha driver's state (mtpsony_init at init)
    mtpumc_t umc{};           // the Sony UMC driver's state (mtpumc_init at init)
    mtpfujifilm_t fujifilm{}; // the Fujifilm driver's state (mtpfujifilm_init at init)
    mtpsigma_t sigma{};       // the Sigma driver's state (mtpsigma_init at init)
};

// ---- life cycle ----

// Camera record, lists and timers initialised; the fifteen settings bound to the record's entries;
// the hooks reset.
void mtp_device_init(mtpdevice_t& device);
// Asserts that no finished task and no download is left, then releases everything.
void mtp_device_term(mtpdevice_t& device);
// Installs the hook defaults and resets the session state, the camera's transient state and the
// fifteen settings.
void mtp_device_reset_hooks(mtpdevice_t& device);

// Stores the operations and their context, reads the camera's identity over them, picks its driver
// and writes its catalogue rows (camera model, camera, metadata) in one transaction; the camera is
// then Disconnected and is connected when AutoConnect is on or the driver asked for it. False (and
// no catalogue row) when the DeviceInfo cannot be read, no driver exists for the camera, the driver's
// open fails, make, model or serial number is missing, or the catalogue write fails.
bool mtp_device_open(mtpdevice_t& device, mtp_command_fn command, mtp_read_fn read, mtp_write_fn write,
                     mtp_has_event_fn has_event, mtp_pop_event_fn pop_event, mtp_engage_latch_fn engage_latch,
                     void* user);
// Reads DeviceInfo (and the object properties per capture format), resets the hooks, identifies the
// camera ("identified camera as: %s %s (%s)"), runs its driver setup and rebuilds the property
// entries. False when the read fails or the camera needs a driver that is not available.
bool mtp_device_query_device_info(mtpdevice_t& device);
// Connects: status Ready, properties marked stale, the driver's connect, sensor size, cards,
// defaults, clock and battery. A failed connect leaves the device closed with status Error, so that
// a later connect tries again.
bool mtp_device_connect(mtpdevice_t& device);
// One cycle: poll, queued events, requests, battery, live view, video and bulb timers, relink and
// import; a held camera-memory photo is queued again once its retry timer ran out. Returns
// update_flags.
u32 mtp_device_update(mtpdevice_t& device);
void mtp_device_close(mtpdevice_t& device);
void mtp_device_lost(mtpdevice_t& device);
void mtp_device_disconnect(mtpdevice_t& device, bool lost);
// Counts the cards through the query_storage hook; false without the hook or when it fails.
bool mtp_device_query_cards(mtpdevice_t& device);
// After the owner published a cycle: packs the texts of the changed objects that are saved (not the
// one a reshoot waits on, nor the held one), clears update_flags, the property masks, changed
// objects and finished tasks.
void mtp_device_reset_counters(mtpdevice_t& device);

// Sets the camera's capabilities from the filled hook slots and the MirrorLockup setting's code; a
// capability already set is never cleared here.
void mtp_device_derive_capabilities(mtpdevice_t& device);

// No communication issues, no task pending, status Ready or Busy.
bool mtp_device_is_usable(mtpdevice_t& device);
// A hint, changing nothing: asks the processor to load the members a task's begin, a capture's start
// and one command read and write (see trdevice_prefetch).
void mtp_device_prefetch_task(const mtpdevice_t& device);

// ---- tasks ----

// False (and, for a non-zero id, the task recorded as failed) when the device is not usable;
// otherwise the task runs: status Busy, fast polling, the poll timer stopped.
bool mtp_device_begin_task(mtpdevice_t& device, s32 task_id, const string_t& name);
// Records the task's result for a non-zero id and returns to Ready when nothing else is pending.
void mtp_device_end_task(mtpdevice_t& device, bool result);
// Hands a pending latch index to the owner once (drivers call it right before the shutter command).
void mtp_device_notify_owner(mtpdevice_t& device);
// A pending capture ends: drive mode restored (on a lost camera only forgotten), counters, task
// ended. Logs "capture failed" on failure.
void mtp_device_capture_finished(mtpdevice_t& device, bool success);

// ---- the capture family: tasks that end with a driver notification ----
// Each begins a task with the requester's id (never 0), sets its pending flag and calls its hook.
// True: the task runs until the driver's notification (or close or loss). False: the task ended at
// once as failed, with {id, false} in completed_tasks, its flags and the drive-mode override undone
// and nothing counted; a device that is not usable (another task running) is never sent anything.
// Captures switch a continuous drive mode to "Single Frame" for the shot and back afterwards.

// Refused while bulb mode or mirror lock-up is enabled.
bool mtp_device_capture(mtpdevice_t& device, const string_t& name, s32 task_id);
// A capture whose photos identify the camera and are not kept.
bool mtp_device_identify(mtpdevice_t& device, s32 task_id);
// A capture whose photos re-fill the object (the first object of its capture when the camera takes
// several photos per capture). An object that is not this device's, or whose indexes do not fit the
// object list, ends the task as failed. The drive mode is left as it is.
bool mtp_device_reshoot(mtpdevice_t& device, mtpobject_t* object, s32 task_id);
// A bulb exposure of the given length; the update cycle ends it when the bulb timer runs out. Refused
// unless bulb mode is enabled and mirror lock-up is not.
bool mtp_device_bulb(mtpdevice_t& device, const string_t& name, s64 duration, TimeUnit unit, s32 task_id);
// Refused when the camera cannot autofocus.
bool mtp_device_autofocus(mtpdevice_t& device, s32 task_id);
// Starts or stops recording; refused when the camera records no video. Task id 0 is only for
// stopping: then no task runs and the result is at once the camera's answer.
bool mtp_device_enable_video(mtpdevice_t& device, bool enable, s32 task_id);
// Moves the power zoom to the position. A move already pending is stopped first (the new task then
// fails, since that move's task still runs).
bool mtp_device_powerzoom_to(mtpdevice_t& device, s32 position, s32 task_id);
// A capture without task id on a transport latch thread, while the camera thread keeps off the
// device: the shutter command waits for the latch (a cancelled latch fails the capture).
// latch_index is -1 again on return.
bool mtp_device_capture_latched(mtpdevice_t& device, s32 latch_index);

// ---- notifications from the drivers, each ending the task it belongs to ----

// Counts the autofocus, stores the focus result and ends the task with it.
void mtp_device_autofocus_finished(mtpdevice_t& device, bool focused);
// Ignored unless a video start or stop is pending; the recording stopwatch follows `enabled`.
void mtp_device_video_finished(mtpdevice_t& device, bool enabled, bool success);
// Logs "%s] powerzoom finished"; the zoom target becomes -1.
void mtp_device_powerzoom_finished(mtpdevice_t& device, bool success);

// ---- immediate controls (no task) ----
// Each needs a usable device and its hook, and gives the hook's answer (false without either).

// On success live view is kept in that state (liveview_wanted).
bool mtp_device_enable_liveview(mtpdevice_t& device, bool enable);
// On success the zoom is kept in that state (liveview_zoom_wanted).
bool mtp_device_enable_liveview_zoom(mtpdevice_t& device, bool enable);
bool mtp_device_set_liveview_position(mtpdevice_t& device, s32 x, s32 y);
bool mtp_device_move_liveview_focus(mtpdevice_t& device, FocusStep step);
bool mtp_device_enable_liveview_dof(mtpdevice_t& device, bool enable);
bool mtp_device_set_shutter_button(mtpdevice_t& device, ShutterButton state);
// A pending power zoom move is stopped first, on any device state; then the direction is sent.
bool mtp_device_powerzoom_direction(mtpdevice_t& device, u8 direction);
// Stops a pending power zoom move (whatever else the device is doing); true at once, sending
// nothing, when no move is pending.
bool mtp_device_powerzoom_stop(mtpdevice_t& device);
bool mtp_device_read_clock(mtpdevice_t& device);
// Writes the camera clock (now plus the offset) and reads it back while the device stays usable;
// true when the write succeeded.
bool mtp_device_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit);
// Formats every card, on any device state. Refused with a Warning while photos still wait for
// download, so that nothing is erased before it is saved.
bool mtp_device_format_cards(mtpdevice_t& device);

// ---- objects ----
// Objects are created on the camera thread when the camera announces them (or by a relink or card
// import) and are then queued for download according to storage_mode: Card keeps them on the card,
// Disk downloads and then deletes them from the card, Both (and not set) downloads and keeps them,
// JPEG downloads only JPEG files. Objects in camera memory are always downloaded, first, and are
// released only after their file is saved; one whose download failed stays on the camera, held by
// the device, and is tried again (see mtp_device_download_object).

// A driver reports a new object: its ObjectInfo (and persistent id) is read, then the object is
// added, or, during an identify, released or discarded. An object whose ObjectInfo cannot be read is
// left alone (a camera-memory one stays on the camera for the driver to ask again). The result of
// the read.
bool mtp_device_object_added(mtpdevice_t& device, u32 handle, bool in_ram);
// Gives up an object on purpose (an identify shot, an explicit delete): lets the camera free an object
// it holds in memory (complete_transfer, not downloaded), or discards a card object (discard_object).
void mtp_device_release_handle(mtpdevice_t& device, u32 handle, bool in_ram);
// GetObjectInfo into `info`, with the persistent unique object id of a card object when the camera
// lists it for the object's format. False when the ObjectInfo cannot be read.
bool mtp_device_read_object_info(mtpdevice_t& device, mtpobjectinfo_t& info, u32 handle, bool in_ram);
// Ignores folders and a card object whose handle already files an object still on the camera,
// creates the object and queues it per the download policy. True when an object was created.
bool mtp_device_add_object(mtpdevice_t& device, const mtpobjectinfo_t& info, bool in_ram);
// Creates the object (reusing the reshoot object while a reshoot runs, unless relinking), files it
// and counts it into the current capture. Null when memory runs out.
mtpobject_t* mtp_device_create_object(mtpdevice_t& device, const mtpobjectinfo_t& info, bool in_ram,
                                      bool relink);

// ---- downloads ----

// Queues the object for download without deleting it afterwards (requests of the camera service).
bool mtp_device_request_download(mtpdevice_t& device, mtpobject_t* object, s32 task_id);
// Queues the object: camera-memory objects before the first card object, card objects at the end;
// the camera is Busy while downloads wait. An object queued already without a task takes the task
// id instead of a second entry. False for an object that is not this device's (or not where its
// index says), a device that is not connected, or an object no longer on the camera or given up.
bool mtp_device_queue_download(mtpdevice_t& device, mtpobject_t* object, s32 task_id,
                               bool delete_after_download);
// Whether the owner may hand the device to a download thread now: something queued can download
// (while a camera-memory photo is held, the other camera-memory photos wait).
bool mtp_device_downloads_ready(mtpdevice_t& device);
// On the download thread, while the camera thread keeps off the device: downloads the first queued
// object that may download now (within its task when it has one) and takes it off the queue. A
// camera-memory photo whose task cannot begin stays on the camera, held.
void mtp_device_download_next(mtpdevice_t& device);
// Transfers one object (streamed by save_object for non-images and objects of 200 MiB and more,
// otherwise whole through download_object), saves it, counts the result and deletes the card copy
// when asked. An object whose file is already there counts as downloaded without a transfer.
// - A failed transfer is tried again, up to three attempts 200 ms apart (time_sleep), unless the
//   camera is lost or has communication issues. An object announced at 0xFFFFFFFF bytes (4 GiB or
//   more) is never transferred: its download fails at once.
// - A camera-memory photo is released (complete_transfer with ok true) only once its file is saved.
//   One that was not saved stays on the camera, unreleased and held by the device with its bytes
//   when they arrived whole; the retry timer queues it again (mtp_device_update).
// Each failed turn logs "failed to download: %s" and counts one failed download.
bool mtp_device_download_object(mtpdevice_t& device, mtpdevicedownload_t& download);
// Ends every queued download as failed (close and loss): a task id is recorded as failed and every
// object is published as changed; Busy becomes Ready when no task runs. Nothing is released: a
// camera-memory photo not saved is given up without a word to the camera (acknowledged) and named in
// a Warning "photo not saved, left on the camera: %s".
void mtp_device_cancel_downloads(mtpdevice_t& device);

// The bytes of held photos (see mtpdevice_t::held_bytes) kept over every device of the process, and
// their bound: past it, a photo whose save failed stays on the camera without its bytes in memory and
// is transferred again at its next try. A full disk on a thousand cameras then holds no more than
// the bound. The bound is MTP_HELD_BYTES_LIMIT unless set (tests lower it).
constexpr u64 MTP_HELD_BYTES_LIMIT = u64(1) << 30;
u64 mtp_held_bytes_total();
u64 mtp_held_bytes_limit();
void mtp_set_held_bytes_limit(u64 limit);
// Close and loss: a held photo gets one more try (its held bytes saved; else, unless lost or with
// communication issues, one transfer), then the queued downloads are cancelled.
void mtp_device_finish_downloads(mtpdevice_t& device, bool lost);
// Whether an object of this device still on the camera and not yet given up (a camera-memory photo
// not released) is filed under the handle: drivers that see one handle again add no second object.
bool mtp_device_holds_handle(mtpdevice_t& device, u32 handle);

// Deletes the object from the card (an object in camera memory is released instead). An object of
// 0xFFFFFFFF bytes (4 GiB or more, never read whole) is kept on the card. False when the object is
// not this device's, the device is not usable or the camera refuses. A deleted object leaves the
// download queue; a Download task that waited on it ends as done.
bool mtp_device_delete_object(mtpdevice_t& device, mtpobject_t* object);
// Forgets every object (after the cards were formatted, for instance), except the camera-memory
// photos not saved yet: those stay, with their queue entries, and one Warning says how many. Refused
// while the device is not usable, a reshoot is pending or another download is queued.
bool mtp_device_clear_objects(mtpdevice_t& device);

// ---- cards, relink and import ----

// Lists every object on the cards into card_objects when it is empty (one GetObjectHandles over all
// storages, else one per storage), sorted by capture date, then handle. A camera that refuses a read
// of the listing (no card, card busy) stays usable: one Warning per connection, and the relink and
// import leave the catalogue's photos as they are.
void mtp_device_enumerate_card(mtpdevice_t& device);
// Collects the catalogue's photos of this camera that are on the camera and, when there are any,
// starts the relink task that the next update cycle runs.
void mtp_device_request_relink(mtpdevice_t& device);
// Matches the collected photos to the card's objects (persistent id, else original path, also
// without the characters above U+007F that earlier installations dropped) and gives each match an
// object holding the photo's key and names.
void mtp_device_relink_card(mtpdevice_t& device);
// Starts the import task that the next update cycle runs; false when the device is not usable.
bool mtp_device_request_import(mtpdevice_t& device);
// Creates an object (origin "import", not queued) for every card object that neither the device nor
// the catalogue knows.
void mtp_device_import_card(mtpdevice_t& device);

// ---- events ----

// Logs the event; card and DeviceInfo changes become requests, property changes refresh codes, and
// every other event is queued for the driver's handle_event hook at the next cycle.
void mtp_device_handle_event(mtpdevice_t& device, u16 code, const mtpparams_t& params);

// ---- transactions ----

// Each returns true exactly when the camera answered OK. Failures are counted through the
// record_error hook and logged when it says so; a command or write answered with
// TriggerLatchCancelled fails silently.
bool mtp_device_command(mtpdevice_t& device, u16 operation, const mtpparams_t& params);
// Writes the "sent PTP command" lines the device deferred, in the order sent, and forgets them.
void mtp_device_write_deferred_log(mtpdevice_t& device);
bool mtp_device_command_params(mtpdevice_t& device, u16 operation, const mtpparams_t& params,
                               mtpparams_t& response);
bool mtp_device_read(mtpdevice_t& device, mtpbuffer_t& buffer, u16 operation, const mtpparams_t& params);
bool mtp_device_write(mtpdevice_t& device, mtpbuffer_t& buffer, u16 operation, const mtpparams_t& params);
// "<operation name>(<params in hex, comma separated>)".
void mtp_device_describe_operation(mtpdevice_t& device, u16 operation, const mtpparams_t& params,
                                   string_t& text);
// Sets the sticky flag once a fatal error or six zero-length reads were counted, logging it once.
bool mtp_device_has_communication_issues(mtpdevice_t& device);

// ---- property access ----

mtppropertyinfo_t* mtp_device_find_property(mtpdevice_t& device, u16 code);
// The entry with a current description and value, read from the camera when stale or forced; null
// for an unknown code, a failed read or an entry without a valid description.
mtppropertyinfo_t* mtp_device_property_updated(mtpdevice_t& device, u16 code, bool force);
// The entry's current value as an integer. False, with no value, when the camera describes the
// property with another type (a text, a list): logged once per description ("%s] %s is not an
// integer (type 0x%04X)", Warning, Camera).
bool mtp_device_integer_value(mtpdevice_t& device, mtppropertyinfo_t& prop, s32& value);
// As above, with the value's bits whole (a packed 64-bit value); a narrower integer has the bits
// above its width 0, as a value read from the camera's bytes does.
bool mtp_device_integer_bits(mtpdevice_t& device, mtppropertyinfo_t& prop, u64& bits);
// Whether the entry's enumeration is a list of integers. False when the camera lists another type
// (texts), logged once per description as above; an entry without a list gives false unlogged.
bool mtp_device_integer_list(mtpdevice_t& device, mtppropertyinfo_t& prop);
void mtp_device_property_refreshed(mtpdevice_t& device, u16 code);
// Writes through the driver and waits (3000 ms) for the camera to show the value.
bool mtp_device_write_property(mtpdevice_t& device, u16 code, const MtpValue& value);
// The index-th allowed value; false for an index past the list.
bool mtp_device_write_property_index(mtpdevice_t& device, u16 code, u64 index);
// A camera setting by text or range index; false when the device is not usable.
bool mtp_device_set_property_text(mtpdevice_t& device, u8 type, const string_t& text);
bool mtp_device_set_property_index(mtpdevice_t& device, u8 type, s32 index);
// Moves a camera setting by delta range entries through its step hook; false when the device is not
// usable. A setting that cannot step (no hook, not writeable, refused) publishes its standing value again.
bool mtp_device_step_property(mtpdevice_t& device, u8 type, s32 delta);

// ---- camera record setters and update marks ----

void camera_set_update_flags(mtpdevice_t& device, u32 bits);
// ORs work requests (MTPREQUEST_*) into request_flags.
void camera_set_update_flags_hi(mtpdevice_t& device, u32 bits);
void camera_mark_property_value(mtpdevice_t& device, u8 type);
void camera_mark_property_range(mtpdevice_t& device, u8 type);
// Each setter stores what differs and raises its update bit (always where noted).
// Status bit, always.
void camera_set_batch_num(mtpdevice_t& device, u32 n);
// Each rate stored when not negative; live view bit, always.
void camera_set_liveview_fps(mtpdevice_t& device, s32 fps, s32 video_fps);
// Ready becomes Error, or Error becomes Ready; other states stay.
void camera_set_error(mtpdevice_t& device, bool error);
void camera_set_battery(mtpdevice_t& device, PowerSource source, s32 level);
void camera_set_bulb_enabled(mtpdevice_t& device, bool enabled);
// On a change: logs "%s] liveview status changed: %s" and zeroes the frame count.
void camera_set_liveview_enabled(mtpdevice_t& device, bool enabled);
// The same log line; the frame count is zeroed only when live view turns on or off.
void camera_set_liveview_status(mtpdevice_t& device, bool enabled, bool zoom_enabled, bool dof_enabled);
void camera_set_liveview_geometry(mtpdevice_t& device, u32 sensor_width, u32 sensor_height,
                                  const Rect2& sensor_region, const Rect2& af_region);
// One more frame; frame and live view bits, always.
void camera_count_liveview_frame(mtpdevice_t& device);
// The elapsed recording time comes from the video stopwatch while enabled (0 otherwise); returned.
s64 camera_set_video_status(mtpdevice_t& device, bool supported, bool enabled);
void camera_set_mirrorlockup(mtpdevice_t& device, bool supported, bool enabled, bool up);
void camera_set_shutter_button(mtpdevice_t& device, bool supported, ShutterButton state);
void camera_set_photos_per_capture(mtpdevice_t& device, u32 n);
// Logs "%s] powerzoom position: %d (target %d)".
void camera_set_powerzoom_position(mtpdevice_t& device, s32 position, s32 target);

} // namespace qm
