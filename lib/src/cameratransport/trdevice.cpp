// The transport device: one camera's transport and PTP device, shared between the camera thread and
// the pool thread that works on it for a while.
#include "qm/cameratransport/trdevice.h"

#include "qm/cameratransport/trmanager.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpobject.h"
#include "qm/schema/schema_context.h"

namespace qm {

// Shared by counted handles. While is_available is false, a pool thread works on mtp and
// transport, and requests from the camera thread are only queued here until the device comes back.
struct trdeviceimpl_t {
    bool is_available = true;
    // Stays set until mtp_device_clear_objects succeeds, so a refused clean is tried again in a
    // later cycle.
    bool clean_requested = false;
    bool has_left = false; // closed and handed to the owner for its last report: its photos are not stored
    s32 download_thread_pool = -1; // set once
    // -1 means no thread assigned yet; the same holds for the latch thread.
    s32 download_thread_index = -1;
    s32 latch_thread_index = -1;
    // Holds a batch number set while a pool thread has the device. A later one replaces it, so
    // only the last is applied.
    u32 pending_batch_num = 0; // 0: none
    s32 trigger_index = 0;     // used as the trigger latch index; negative: none
    transport_t transport{};
    mtpdevice_t mtp{};
    // Task ids answered in this cycle. The owner reads both lists before trdevice_post_update
    // clears them.
    array_t<u32> completed_tasks{};
    array_t<u32> failed_tasks{};
    array_t<mtpdevicedownload_t> pending_downloads{};
    array_t<trurgenttask_t> urgent_tasks{};

    trdeviceimpl_t() {
        transport_init(transport);
        mtp_device_init(mtp);
        array_init(completed_tasks);
        array_init(failed_tasks);
        array_init(pending_downloads);
        array_init(urgent_tasks);
    }
    ~trdeviceimpl_t() {
        // The transport is closed first because transport_term asserts it. The PTP device is ended
        // before transport_term, since its operations carry a pointer to this transport.
        transport_close(transport);
        mtp_device_term(mtp);
        transport_term(transport);
        array_term(completed_tasks);
        array_term(failed_tasks);
        array_term(pending_downloads);
        array_term(urgent_tasks);
    }
};

namespace {

// Queued requests run at once only on a device that the camera thread may use and that is not
// waiting for a reopen (its camera is not talked to until then).
bool runs_now(const trdeviceimpl_t& impl) {
    return impl.is_available && !impl.transport.needs_reopen && transport_is_open(impl.transport);
}

// A const handle gives a mutable device: constness covers the handle, not what it shares. The
// handle must be valid, as the pointer is dereferenced regardless.
trdeviceimpl_t& impl_of(const trdevice_t& obj) {
    QM_ASSERT_AS(trdevice_is_valid(obj), "trdevice_is_valid(obj)");
    return *obj.impl;
}

const char* serial_of(const trdeviceimpl_t& impl) {
    return loggable_cstr(impl.mtp.camera.serial.cstr);
}

// Closes the PTP device (marked lost when its transport is) and then the transport.
void close_device(trdeviceimpl_t& impl) {
    // The PTP device goes first, while the transport is still open for whatever the device core
    // has to send. A lost transport refuses its operations, hence the separate path.
    if (transport_is_lost(impl.transport))
        mtp_device_lost(impl.mtp);
    else
        mtp_device_close(impl.mtp);
    transport_close(impl.transport);
}

void run_urgent_tasks(trdeviceimpl_t& impl) {
    // Runs in queue order, so a shutter button request made before a disconnect is tried while the
    // camera is still connected.
    for (const trurgenttask_t& task : impl.urgent_tasks) {
        if (task.kind == TRURGENT_Disconnect) {
            mtp_device_close(impl.mtp);
            array_append(impl.completed_tasks, task.task_id);
        } else {
            const bool ok = mtp_device_set_shutter_button(impl.mtp, ShutterButton(task.argument));
            array_append(ok ? impl.completed_tasks : impl.failed_tasks, task.task_id);
        }
    }
    array_clear(impl.urgent_tasks);
}

// A device whose transport is closed (it left its manager) answers what is still queued: a
// disconnect is done, a shutter button or a download that was not saved fails.
void settle_queued(trdeviceimpl_t& impl) {
    for (const trurgenttask_t& task : impl.urgent_tasks)
        array_append(task.kind == TRURGENT_Disconnect ? impl.completed_tasks : impl.failed_tasks,
                     task.task_id);
    array_clear(impl.urgent_tasks);
    for (const mtpdevicedownload_t& download : impl.pending_downloads) {
        const bool saved = download.object != nullptr && download.object->is_saved;
        array_append(saved ? impl.completed_tasks : impl.failed_tasks, u32(download.task_id));
    }
    array_clear(impl.pending_downloads);
}

void run_pending_downloads(trdeviceimpl_t& impl) {
    for (const mtpdevicedownload_t& download : impl.pending_downloads) {
        // The photo may have been saved since the request was queued. A request that the device
        // core accepts enters neither list here, as its outcome is not known yet.
        if (download.object != nullptr && download.object->is_saved) {
            array_append(impl.completed_tasks, u32(download.task_id));
        } else if (!mtp_device_request_download(impl.mtp, download.object, download.task_id)) {
            array_append(impl.failed_tasks, u32(download.task_id));
        }
    }
    array_clear(impl.pending_downloads);
}

} // namespace

// ---- handles ----

bool trdevice_is_valid(const trdevice_t& obj) {
    return obj.impl != nullptr;
}

bool trdevice_create(trdevice_t& obj) {
    QM_ASSERT_AS(trdevice_is_valid(obj) == false, "trdevice_is_valid(obj) == false");
    // Overwriting a valid handle would leak the reference it holds.
    if (trdevice_is_valid(obj)) return false;
    obj.impl = memory_new<trdeviceimpl_t>(make_tag("trd"), 0);
    return obj.impl != nullptr;
}

void trdevice_copy(trdevice_t& dst, const trdevice_t& src) {
    // Also protects two handles of one device: releasing first could free it when dst holds the
    // last reference, before the new one is counted.
    if (dst.impl == src.impl) return;
    trdevice_release(dst);
    if (src.impl) memory_addref(src.impl);
    dst.impl = src.impl;
}

void trdevice_release(trdevice_t& obj) {
    // Gives up one reference, and clearing the handle makes a second release harmless.
    if (obj.impl) memory_free(obj.impl);
    obj.impl = nullptr;
}

bool trdevice_same(const trdevice_t& a, const trdevice_t& b) {
    return a.impl == b.impl;
}

// ---- life cycle ----

bool trdevice_open(trdevice_t& obj, const pnpid_t& pnpid) {
    if (!trdevice_create(obj)) return false;
    trdeviceimpl_t& impl = *obj.impl;
    // On failure the handle stays valid, with its transport closed to operations. The caller still
    // has to release it, and the destructor then closes a session that was left open.
    if (!transport_open(impl.transport, pnpid, impl.mtp)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to open transport: %s", pnpid.path.cstr);
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] transport opened: %s", serial_of(impl),
               pnpid.path.cstr);
    return true;
}

void trdevice_close(const trdevice_t& obj) {
    if (!trdevice_is_valid(obj)) {
        QM_ASSERT_AS(trdevice_is_valid(obj), "trdevice_is_valid(obj)");
        return;
    }
    trdeviceimpl_t& impl = *obj.impl;
    QM_ASSERT_AS(impl.is_available, "trdevice_is_available(obj)");
    // Read up front for the log line below.
    const bool lost = transport_is_lost(impl.transport);
    close_device(impl);
    // A camera without a key is closed without a log line.
    if (string_not_empty(impl.mtp.camera.key)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] transport closed (%s): %s", serial_of(impl),
                   lost ? "lost" : "disconnected", impl.transport.pnpid.path.cstr);
    }
}

void trdevice_reopen(const trdevice_t& obj) {
    if (!trdevice_is_valid(obj)) {
        QM_ASSERT_AS(trdevice_is_valid(obj), "trdevice_is_valid(obj)");
        return;
    }
    trdeviceimpl_t& impl = *obj.impl;
    QM_ASSERT_AS(impl.is_available, "trdevice_is_available(obj)");
    pnpid_t pnpid;
    // Needed before the copy: pnpid_copy looks at the old type and would release a garbage handle
    // if that happened to read as ImageCaptureCore.
    pnpid_init(pnpid);
    // A separate copy with its own device reference, so the identity passed to transport_open is
    // not the one it overwrites.
    pnpid_copy(pnpid, impl.transport.pnpid);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] attempting to reopen transport: %s", serial_of(impl),
               pnpid.path.cstr);
    // Has to be read before close_device, which closes the PTP device.
    const bool was_connected = impl.mtp.is_open;
    close_device(impl);
    if (transport_open(impl.transport, pnpid, impl.mtp)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] transport reopened: %s", serial_of(impl),
                   pnpid.path.cstr);
        // Restores the earlier state: a camera that was connected is connected again unless
        // opening did so already, and one that was merely open is left that way.
        if (was_connected && !impl.mtp.is_open) mtp_device_connect(impl.mtp);
    } else {
        // The transport is now closed and the open attempt has cleared needs_reopen, so the next
        // trdevice_update answers queued tasks through settle_queued.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to reopen transport: %s", pnpid.path.cstr);
    }
    pnpid_term(pnpid);
}

void trdevice_drain(const trdevice_t& obj) {
    if (!trdevice_is_valid(obj)) return;
    trdeviceimpl_t& impl = *obj.impl;
    QM_ASSERT_AS(impl.is_available, "trdevice_is_available(obj)");
    QM_ASSERT_AS(impl.mtp.is_open == false, "impl.mtp.is_connected == false");
    // Updated once and its counters reset, so that leftovers of the closed device are not reported
    // later. Queued requests are dropped without an answer, unlike in settle_queued.
    mtp_device_update(impl.mtp);
    mtp_device_reset_counters(impl.mtp);
    array_clear(impl.completed_tasks);
    array_clear(impl.failed_tasks);
    array_clear(impl.pending_downloads);
    array_clear(impl.urgent_tasks);
}

// ---- per cycle ----

u32 trdevice_update(const trdevice_t& obj, trmanager_t* manager) {
    // A device in a pool thread is skipped, and its queues wait for the first update after it
    // comes back.
    if (!trdevice_is_valid(obj) || !obj.impl->is_available) return 0;
    trdeviceimpl_t& impl = *obj.impl;
    // Applied ahead of the queued downloads, so those requested in this cycle already find the new
    // batch number.
    if (impl.pending_batch_num != 0) {
        camera_set_batch_num(impl.mtp, impl.pending_batch_num);
        impl.pending_batch_num = 0;
    }
    // Comes before the queues are looked at: a device marked here keeps its requests until it has
    // been reopened, instead of sending them to a camera that does not answer properly.
    if (mtp_device_has_communication_issues(impl.mtp)) transport_set_needs_reopen(impl.transport);
    if (!transport_is_open(impl.transport)) {
        settle_queued(impl);
    } else if (!impl.transport.needs_reopen) {
        run_urgent_tasks(impl);
        run_pending_downloads(impl);
    }
    // Follows the queued requests, so that changes they cause can show in this cycle's flags.
    const u32 flags = mtp_device_update(impl.mtp);
    // Only a connected device reads the camera's events: those of a camera opened but not connected
    // are not kept, or they would pile up for as long as it stays so and be played as new at its
    // connect.
    if (!impl.mtp.is_open) array_clear(impl.transport.events);
    // A device that left the manager still reports its changed photos to its owner, but they are not
    // stored again: the manager forgot the device's photos when it closed the device, and a photo
    // found there would lead requests to a closed camera.
    if ((flags & CAMERAUPDATEFLAG_Photos) != 0 && manager != nullptr && !impl.has_left) {
        for (mtpobject_t* object : impl.mtp.changed_objects)
            trmanager_add_object(manager, obj, object);
    }
    return flags;
}

void trdevice_post_update(const trdevice_t& obj, trmanager_t* manager) {
    if (!trdevice_is_valid(obj)) return;
    trdeviceimpl_t& impl = *obj.impl;
    // Cleared even while a pool thread has the device, because the pool work started from here
    // does not touch these lists. An owner that has not read them by now misses those answers.
    array_clear(impl.completed_tasks);
    array_clear(impl.failed_tasks);
    if (!impl.is_available) return;
    mtp_device_reset_counters(impl.mtp);
    // Checked again after the update, so that a camera waiting for a reopen is not handed to a
    // pool thread.
    if (mtp_device_has_communication_issues(impl.mtp)) transport_set_needs_reopen(impl.transport);
    if (impl.transport.needs_reopen) return;
    if (mtp_device_downloads_ready(impl.mtp)) {
        QM_ASSERT_AS(impl.mtp.is_open, "mtp.is_connected");
        // The dispatch may pass the device to a pool thread, so nothing after it may touch the
        // device; hence the return. A requested clean waits until no download is ready.
        if (manager != nullptr) trmanager_dispatch_download(manager, obj);
        return;
    }
    QM_ASSERT_AS(array_is_empty(impl.pending_downloads), "array_is_empty(impl.pending_downloads)");
    if (impl.clean_requested && manager != nullptr) {
        // The store's entries go first, so that none points at an object the device frees.
        trmanager_remove_objects(manager, obj);
        // If the device refuses, the request stays set and both steps are repeated in a later
        // cycle.
        if (mtp_device_clear_objects(impl.mtp)) impl.clean_requested = false;
    }
}

// ---- requests ----

void trdevice_download_object(const trdevice_t& obj, const trobject_t& object, u32 task_id) {
    if (!trdevice_is_valid(obj)) {
        QM_ASSERT_AS(trdevice_is_valid(obj), "trdevice_is_valid(obj)");
        return;
    }
    QM_ASSERT_AS(trobject_is_valid(object), "trobject_is_valid(object)");
    trdeviceimpl_t& impl = *obj.impl;
    // Answered as failed at once, so the task does not stay open for an object that does not
    // exist.
    if (!trobject_is_valid(object)) {
        array_append(impl.failed_tasks, task_id);
        return;
    }
    mtpobject_t* mtp = trobject_object(object);
    // is_saved is read only on an available device, as a pool thread may be working on the photo
    // otherwise. A saved photo completes the task without a download.
    if (impl.is_available && mtp->is_saved) {
        array_append(impl.completed_tasks, task_id);
        return;
    }
    mtpdevicedownload_t download;
    download.task_id = s32(task_id);
    download.object = mtp;
    array_append(impl.pending_downloads, download);
    // Otherwise the request stays queued for trdevice_update, which runs it or, once the transport
    // is closed, settles it.
    if (runs_now(impl)) run_pending_downloads(impl);
}

void trdevice_disconnect(const trdevice_t& obj, u32 task_id) {
    if (!trdevice_is_valid(obj)) return;
    trurgenttask_t task;
    task.kind = TRURGENT_Disconnect;
    task.task_id = task_id;
    // Queued even when it can run at once, so it keeps its place behind earlier urgent tasks.
    array_append(obj.impl->urgent_tasks, task);
    if (runs_now(*obj.impl)) run_urgent_tasks(*obj.impl);
}

void trdevice_set_shutter_button(const trdevice_t& obj, u32 task_id, u8 state) {
    if (!trdevice_is_valid(obj)) return;
    trurgenttask_t task;
    task.kind = TRURGENT_ShutterButton;
    task.task_id = task_id;
    // Carries the button state, which run_urgent_tasks turns back into a ShutterButton.
    task.argument = state;
    array_append(obj.impl->urgent_tasks, task);
    if (runs_now(*obj.impl)) run_urgent_tasks(*obj.impl);
}

void trdevice_set_batch_num(const trdevice_t& obj, u32 n) {
    // 0 is refused because pending_batch_num uses it for none.
    if (!trdevice_is_valid(obj) || n == 0) return;
    trdeviceimpl_t& impl = *obj.impl;
    impl.pending_batch_num = n;
    // An available device takes the number directly; otherwise it stays pending for
    // trdevice_update.
    if (impl.is_available) {
        camera_set_batch_num(impl.mtp, n);
        impl.pending_batch_num = 0;
    }
}

bool trdevice_trigger_latched(const trdevice_t& obj, trmanager_t* manager, s32 latch_index) {
    // A busy device refuses the trigger rather than queueing it, so the caller has to handle
    // false.
    if (!trdevice_is_valid(obj) || !obj.impl->is_available || manager == nullptr) return false;
    return trmanager_dispatch_latch(manager, obj, latch_index);
}

void trdevice_set_trigger_index(const trdevice_t& obj, s32 index) {
    if (trdevice_is_valid(obj)) obj.impl->trigger_index = index;
}

void trdevice_load_trigger_index(const trdevice_t& obj) {
    // The camera key belongs to the PTP device, so a device in a pool thread is left alone and
    // keeps its current index.
    if (!trdevice_is_valid(obj) || !obj.impl->is_available) return;
    SchemaContext schema(true);
    const CameraMetadataRecord metadata = schema.findCameraMetadataByCameraUuid(obj.impl->mtp.camera.key);
    // Without a stored record for this camera the index becomes -1, which means no trigger latch.
    obj.impl->trigger_index = metadata.id.isValid() ? metadata.trigger_index : -1;
}

void trdevice_request_clean(const trdevice_t& obj) {
    // Only notes the wish; trdevice_post_update does the work once the device is available and has
    // no download ready.
    if (trdevice_is_valid(obj)) obj.impl->clean_requested = true;
}

// ---- accessors ----

bool trdevice_is_available(const trdevice_t& obj) {
    return impl_of(obj).is_available;
}

void trdevice_prefetch(const trdevice_t& obj) {
    const trdeviceimpl_t* impl = obj.impl;
    if (impl == nullptr) return;
    __builtin_prefetch(impl);
    __builtin_prefetch(&impl->transport.backends);
    __builtin_prefetch(&impl->transport.sessions);
    mtp_device_prefetch_task(impl->mtp);
}

void trdevice_prefetch_session(const trdevice_t& obj) {
    // A device in a pool thread is not read from here.
    if (obj.impl != nullptr && obj.impl->is_available) transport_prefetch_session(obj.impl->transport);
}

const string_t& sortable_key(const trdevice_t& obj) {
    // The same key as trdevice_camera_key, but without asserting availability, so it can also be
    // asked for while a pool thread has the device.
    return impl_of(obj).mtp.camera.key;
}

mtpdevice_t& trdevice_mtp(const trdevice_t& obj) {
    // The PTP device belongs to the pool thread while unavailable. The reference returned lasts no
    // longer than the device, so the caller must keep a handle.
    QM_ASSERT_AS(impl_of(obj).is_available, "trdevice_is_available(obj)");
    return impl_of(obj).mtp;
}

const string_t& trdevice_camera_key(const trdevice_t& obj) {
    QM_ASSERT_AS(impl_of(obj).is_available, "trdevice_is_available(obj)");
    return impl_of(obj).mtp.camera.key;
}

s32 trdevice_trigger_index(const trdevice_t& obj) {
    return impl_of(obj).trigger_index;
}

const pnpid_t& trdevice_pnpid(const trdevice_t& obj) {
    return impl_of(obj).transport.pnpid;
}

transport_t& trdevice_transport(const trdevice_t& obj) {
    return impl_of(obj).transport;
}

const array_t<u32>& trdevice_completed_tasks(const trdevice_t& obj) {
    return impl_of(obj).completed_tasks;
}

const array_t<u32>& trdevice_failed_tasks(const trdevice_t& obj) {
    return impl_of(obj).failed_tasks;
}

// ---- used by the transport manager ----

void trdevice_set_available(const trdevice_t& obj, bool is_available) {
    trdeviceimpl_t& impl = impl_of(obj);
    // Each call has to flip the value, which catches a device handed out or returned twice. The
    // flag is a plain bool, so the hand-over between threads must bring its own synchronisation.
    QM_ASSERT_AS(impl.is_available != is_available, "impl.is_available != is_available");
    impl.is_available = is_available;
}

void trdevice_set_left(const trdevice_t& obj) {
    impl_of(obj).has_left = true;
}

void trdevice_set_lost(const trdevice_t& obj) {
    transport_t& transport = impl_of(obj).transport;
    // transport_set_lost asserts that the mark is new, so a repeated report is filtered here. The
    // mark later makes close_device take the lost path.
    if (!transport_is_lost(transport)) transport_set_lost(transport);
}

bool trdevice_get_download_thread(const trdevice_t& obj, s32& pool, s32& thread) {
    const trdeviceimpl_t& impl = impl_of(obj);
    // Both outputs are written in either case; on false they hold the unassigned values and must
    // not be used as indexes.
    pool = impl.download_thread_pool;
    thread = impl.download_thread_index;
    return pool >= 0 && thread >= 0;
}

void trdevice_set_download_thread(const trdevice_t& obj, s32 pool, s32 thread) {
    trdeviceimpl_t& impl = impl_of(obj);
    QM_ASSERT_AS(impl.download_thread_pool == -1, "impl.download_thread_pool == -1");
    QM_ASSERT_AS(impl.download_thread_index == -1, "impl.download_thread_index == -1");
    // The first assignment stands: a second one changes neither value.
    if (impl.download_thread_pool != -1 || impl.download_thread_index != -1) return;
    impl.download_thread_pool = pool;
    impl.download_thread_index = thread;
}

bool trdevice_get_latch_thread(const trdevice_t& obj, s32& thread) {
    thread = impl_of(obj).latch_thread_index;
    return thread >= 0;
}

void trdevice_set_latch_thread(const trdevice_t& obj, s32 thread) {
    trdeviceimpl_t& impl = impl_of(obj);
    QM_ASSERT_AS(impl.latch_thread_index == -1, "impl.latch_thread_index == -1");
    // As with the download thread, a device keeps the latch thread it was first given.
    if (impl.latch_thread_index != -1) return;
    impl.latch_thread_index = thread;
}

void trdevice_run_download(const trdevice_t& obj) {
    trdeviceimpl_t& impl = impl_of(obj);
    // Meant for the thread that holds the device: it must have been marked unavailable first, so
    // that the camera thread keeps off mtp during the download.
    QM_ASSERT_AS(impl.is_available == false, "trdevice_is_available(obj) == false");
    mtp_device_download_next(impl.mtp);
}

void trdevice_run_latched_capture(const trdevice_t& obj, s32 latch_index) {
    trdeviceimpl_t& impl = impl_of(obj);
    // Needs the same hand-over as a download, since the capture uses mtp outside the camera
    // thread.
    QM_ASSERT_AS(impl.is_available == false, "trdevice_is_available(obj) == false");
    mtp_device_capture_latched(impl.mtp, latch_index);
}

} // namespace qm
