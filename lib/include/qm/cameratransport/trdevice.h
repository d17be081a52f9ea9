#pragma once
// The transport device: the record that binds one detected camera's transport to its PTP device,
// with what the camera thread and the transport's pool threads share about it.
// - trdevice_t is a counted handle (one pointer); copies made with trdevice_copy share one record,
//   released with the last trdevice_release. A zero handle refers to nothing.
// - The camera thread uses the record while it is available; while a pool thread works on it
//   (is_available false) only that thread touches the PTP device, and requests of the camera thread
//   wait in the record's queues. The flag changes only on the camera thread.
// - Functions take the handle by const reference: the handle is not changed, the record may be.
// - Per cycle the owner calls, for every available device: trdevice_update, then reads the finished
//   task ids, then trdevice_post_update.

#include "qm/cameratransport/transport.h"
#include "qm/mtp/mtpdevice.h"

namespace qm {

struct trdeviceimpl_t;
struct trmanager_t;

struct trdevice_t {
    trdeviceimpl_t* impl = nullptr;
};

// A request that bypasses the PTP device's own queue.
enum TrUrgentKind : u8 {
    TRURGENT_ShutterButton = 0, // argument: the ShutterButton state
    TRURGENT_Disconnect = 1,
};

struct trurgenttask_t {
    u8 kind = TRURGENT_Disconnect;
    u32 task_id = 0;
    u8 argument = 0;
};

// ---- handles ----

bool trdevice_is_valid(const trdevice_t& obj);
// Makes a fresh record (closed transport, PTP device not connected) in an empty handle; false when
// memory runs out.
bool trdevice_create(trdevice_t& obj);
// dst shares src's record (its earlier reference is released first).
void trdevice_copy(trdevice_t& dst, const trdevice_t& src);
// Drops the handle's reference; the handle becomes empty.
void trdevice_release(trdevice_t& obj);
bool trdevice_same(const trdevice_t& a, const trdevice_t& b);

// ---- life cycle (camera thread) ----

// Creates the record in the empty handle and opens its transport and PTP device. Logs
// "%s] transport opened: %s" or, on failure, "failed to open transport: %s" and leaves the record
// for the caller to close and release.
bool trdevice_open(trdevice_t& obj, const pnpid_t& pnpid);
// Marks the PTP device lost (transport lost) or closes it, then closes the transport; logs
// "%s] transport closed (%s): %s" for a device with a camera key. The device must be available.
void trdevice_close(const trdevice_t& obj);
// Closes and opens the transport again with the same identity, reconnecting a camera that was
// connected; the device stays in its owner's map whatever happens.
void trdevice_reopen(const trdevice_t& obj);
// After close at shutdown: lets the PTP device finish what is pending and empties the task lists.
void trdevice_drain(const trdevice_t& obj);

// ---- per cycle (camera thread) ----

// 0 at once while unavailable. Applies a pending batch number, flags the transport for a reopen on
// communication issues, runs the queued urgent tasks and downloads, updates the PTP device and
// offers its updated photos to the manager's store (not once it has left the manager). The PTP
// device's update flags.
u32 trdevice_update(const trdevice_t& obj, trmanager_t* manager);
// Empties the finished task lists; then, when available and not flagged for a reopen, hands a ready
// download to the device's pool thread, or forgets the photo objects when a clean was asked for.
void trdevice_post_update(const trdevice_t& obj, trmanager_t* manager);

// ---- requests of the camera service (camera thread) ----

struct trobject_t;

// A photo already saved completes at once (when available); otherwise the download is queued and,
// when available, handed to the PTP device at once.
void trdevice_download_object(const trdevice_t& obj, const trobject_t& object, u32 task_id);
void trdevice_disconnect(const trdevice_t& obj, u32 task_id);
void trdevice_set_shutter_button(const trdevice_t& obj, u32 task_id, u8 state);
// 0 stores nothing.
void trdevice_set_batch_num(const trdevice_t& obj, u32 n);
// Hands the device to its latch thread; false while it is unavailable or the hand-over fails.
bool trdevice_trigger_latched(const trdevice_t& obj, trmanager_t* manager, s32 latch_index);
void trdevice_set_trigger_index(const trdevice_t& obj, s32 index);
// When available: the trigger index of the camera's catalogue metadata (-1 without a metadata row).
void trdevice_load_trigger_index(const trdevice_t& obj);
void trdevice_request_clean(const trdevice_t& obj);

// ---- accessors ----

bool trdevice_is_available(const trdevice_t& obj);
// Hints, changing nothing: ask the processor to load what beginning a task and sending one command
// read and write. A loop over a thousand devices, whose records do not stay in the caches, calls
// trdevice_prefetch for the device after next (its record, its transport and its PTP device's task
// state) and trdevice_prefetch_session for the next one (the back end's session, found through the
// transport loaded one turn before; nothing for a device in a pool thread), so that the loads overlap
// instead of each waiting in turn.
void trdevice_prefetch(const trdevice_t& obj);
void trdevice_prefetch_session(const trdevice_t& obj);
// The camera key ("" before the PTP device knows it).
const string_t& sortable_key(const trdevice_t& obj);
mtpdevice_t& trdevice_mtp(const trdevice_t& obj);
const string_t& trdevice_camera_key(const trdevice_t& obj);
s32 trdevice_trigger_index(const trdevice_t& obj);
const pnpid_t& trdevice_pnpid(const trdevice_t& obj);
transport_t& trdevice_transport(const trdevice_t& obj);
const array_t<u32>& trdevice_completed_tasks(const trdevice_t& obj);
const array_t<u32>& trdevice_failed_tasks(const trdevice_t& obj);

// ---- used by the transport manager ----

void trdevice_set_available(const trdevice_t& obj, bool is_available);
void trdevice_set_lost(const trdevice_t& obj);
// The device left the manager (its photos were taken out of the store): its updates from now on no
// longer offer photos to the store.
void trdevice_set_left(const trdevice_t& obj);
bool trdevice_get_download_thread(const trdevice_t& obj, s32& pool, s32& thread);
void trdevice_set_download_thread(const trdevice_t& obj, s32 pool, s32 thread);
bool trdevice_get_latch_thread(const trdevice_t& obj, s32& thread);
void trdevice_set_latch_thread(const trdevice_t& obj, s32 thread);
// On a download thread: the PTP device's next queued download.
void trdevice_run_download(const trdevice_t& obj);
// On a latch thread: a capture whose shutter command waits for the latch.
void trdevice_run_latched_capture(const trdevice_t& obj, s32 latch_index);

} // namespace qm
