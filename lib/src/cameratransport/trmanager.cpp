// The transport manager: detection, the device map, the photo object store and the pool threads
// that run downloads and latched captures.
#include "qm/cameratransport/trmanager.h"

#include "qm/camera/camerafields.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/cameratransport/trdriver.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpobject.h"

#include <algorithm>
#include <vector>

namespace qm {

namespace {

constexpr s32 k_max_pools = 16;
constexpr s32 k_threads_per_pool = 4;
constexpr s32 k_max_latch_threads = 40;
constexpr s64 k_detect_interval_ms = 2000;
// The most new devices one detection pass opens. An open runs a dozen or more PTP transactions, and
// nothing else runs on the camera thread meanwhile: a hub of a hundred cameras opened in one pass
// would keep every request (a Shoot to the cameras already open among them) waiting for seconds.
// The others are opened by the passes that follow, one each camera-thread cycle.
constexpr u64 k_max_opens_per_detection = 16;

// One thread and the node it serves. The thread is given a pointer to the node, so a slot must
// keep its address while the thread runs; that is why the slots sit in fixed arrays inside the
// manager.
struct poolslot_t {
    msgnode_t node{};
    thread_t thread{};
};

// The threads that serve the devices of one port. Slots are dealt out in turn by next, and
// num_threads counts those dealt at least once; both go back to 0 in trmanager_stop_threads.
struct threadpool_t {
    s32 port = -1; // -1 while the pool is free
    s32 num_threads = 0;
    s32 next = 0;
    poolslot_t slots[k_threads_per_pool];
};

struct latchpool_t {
    s32 num_threads = 0;
    s32 next = 0;
    poolslot_t slots[k_max_latch_threads];
};

// Builds a map key from the pointer and its length; a null pointer is replaced by an empty literal
// because std::string must not be constructed from null.
std::string key_of(const string_t& key) {
    return std::string(key.cstr ? key.cstr : "", string_length(key));
}

} // namespace

// The part that all copies of a trobject_t share by reference count. It holds a reference to the
// device, released with the last copy, but merely borrows the mtpobject_t and does not free it.
// Whoever takes the object out of the store therefore marks it as orphan, so that leftover copies
// stop pointing at it.
struct trobjectimpl_t {
    bool is_orphan = false;
    trdevice_t device{};
    mtpobject_t* object = nullptr;
    ~trobjectimpl_t() { trdevice_release(device); }
};

// The state of the manager. An opened device sits in exactly one of devices, lost_devices and
// pending_disconnect, and the reference moves with it from one to the next: a device that
// disappears goes to lost_devices until no pool thread uses it, then retire closes it and queues
// it in pending_disconnect until the owner clears that list.
struct trmanager_t {
    trdriver_t backends{};
    // Set by update flags or by a pass that left untried devices over, and cleared at the start of
    // trmanager_detect; it stays set while the detection timer still runs.
    bool detection_needed = false;
    bool switch_pending = false; // a back-end switch waits for devices busy in pool threads
    timer_t detection_timer{};
    msgnode_t node{};
    msgbuilder_t builder{};
    // The identities the last detection left in place, against which the next one is compared.
    // Those that failed to open are kept out, so they turn up as new again.
    array_t<pnpid_t> device_ids{};
    // Devices that failed to open and have not been tried again since: a pass that cannot open every
    // new device tries the others first, so that a camera that keeps failing holds no other back.
    array_t<pnpid_t> failed_ids{};
    trobjectmap_t objects;
    trdevicemap_t devices;
    array_t<trdevice_t> pending_disconnect{};
    array_t<trdevice_t> lost_devices{};
    s32 num_threadpools = 0;
    threadpool_t threadpools[k_max_pools];
    latchpool_t latchpool;
    bool threads_stopped = false; // trmanager_stop_threads ran since the manager was opened
    bool devices_closed = false;  // trmanager_close_devices ran since the manager was opened
};

// ---- photo objects ----

bool trobject_create(trobject_t& obj, const trdevice_t& device, mtpobject_t* object) {
    QM_ASSERT_AS(trdevice_is_valid(device), "trdevice_is_valid(device)");
    QM_ASSERT_AS(object != nullptr, "mtp != nullptr");
    if (!trdevice_is_valid(device) || object == nullptr) return false;
    // What obj held before is dropped once the arguments have passed the check: bad arguments
    // leave it untouched, a failed allocation leaves it empty.
    trobject_release(obj);
    obj.impl = memory_new<trobjectimpl_t>(make_tag("tro"), 0);
    if (obj.impl == nullptr) return false;
    trdevice_copy(obj.impl->device, device);
    obj.impl->object = object;
    return true;
}

bool trobject_is_valid(const trobject_t& obj) {
    return obj.impl != nullptr && !obj.impl->is_orphan && obj.impl->object != nullptr &&
           trdevice_is_valid(obj.impl->device);
}

mtpobject_t* trobject_object(const trobject_t& obj) {
    QM_ASSERT_AS(trobject_is_valid(obj), "trobject_is_valid(obj)");
    return obj.impl ? obj.impl->object : nullptr;
}

const string_t& trobject_key(const trobject_t& obj) {
    QM_ASSERT_AS(trobject_is_valid(obj), "trobject_is_valid(obj)");
    static const string_t none = QM_STATIC_STRING("");
    // An orphan has no object any more, so its key comes back as the empty static string, which
    // outlives the call as the returned reference requires.
    return obj.impl && obj.impl->object ? mtpobject_photo(*obj.impl->object).key : none;
}

const trdevice_t& trobject_device(const trobject_t& obj) {
    QM_ASSERT_AS(trobject_is_valid(obj), "trobject_is_valid(obj)");
    static const trdevice_t none{};
    return obj.impl ? obj.impl->device : none;
}

// Invalidates every copy at once, since they share impl. The pointer is cleared as well, so
// trobject_object gives null for an orphan even where asserts are compiled out.
void trobject_set_orphan(trobject_t& obj) {
    if (obj.impl == nullptr) return;
    QM_ASSERT_AS(obj.impl->is_orphan == false, "impl.is_orphan == false");
    obj.impl->is_orphan = true;
    obj.impl->object = nullptr;
}

void trobject_copy(trobject_t& dst, const trobject_t& src) {
    // Needed for copying a handle onto itself: the release below would set both dst and src to
    // null, and the reference would be lost.
    if (dst.impl == src.impl) return;
    trobject_release(dst);
    if (src.impl) memory_addref(src.impl);
    dst.impl = src.impl;
}

void trobject_release(trobject_t& obj) {
    // Drops one reference, the counterpart of memory_addref in trobject_copy; the destructor of
    // the impl, and with it the release of the device, runs with the last one.
    if (obj.impl) memory_free(obj.impl);
    obj.impl = nullptr;
}

// ---- pool threads ----

namespace {

// The request handler of a pool thread.
void pool_request(msgnode_t& node, const msg_t* msg, void* userctx) {
    msgbuilder_t& builder = *static_cast<msgbuilder_t*>(userctx);
    QM_ASSERT(msg_type(msg) == MSGTYPE_Request);
    if (msg_type(msg) != MSGTYPE_Request) return;
    const u16 id = msg_id(msg);
    QM_ASSERT(id == TRANSPORTMSG_DownloadInternal || id == TRANSPORTMSG_LatchInternal);
    const msgdata_t* root = msg_data(msg);
    u64 pin = 0;
    s32 latch = -1;
    // The request names the device by its pin id alone. A missing pin, a missing latch index or a
    // pin the context does not know skips the work and ends in the nack at the bottom.
    const bool has_pin = root && msgdata_find_u64(root, nullptr, CAMFIELD_InternalPinID, pin);
    bool ok = has_pin && (id == TRANSPORTMSG_DownloadInternal || id == TRANSPORTMSG_LatchInternal);
    if (ok && id == TRANSPORTMSG_LatchInternal)
        ok = msgdata_find_s32(root, nullptr, CAMFIELD_CameraLatchIndex, latch);
    trdevice_t device{};
    if (ok) ok = TransportContext().pinnedDevice(pin, device);
    if (ok) {
        if (id == TRANSPORTMSG_DownloadInternal)
            trdevice_run_download(device);
        else
            trdevice_run_latched_capture(device, latch);
    }
    // Let go before the reply goes out: once the manager has taken the reply in, it marks the
    // device available again and may close it, so this thread must be done with it by then.
    trdevice_release(device);
    if (ok) {
        // The lock spans building and sending, because reply belongs to the builder until the send
        // has returned.
        msgbuilder_lock(builder);
        msg_t* reply = nullptr;
        ok = msgbuilder_begin(builder, id, MSGDATATYPE_Object) &&
             msgbuilder_add_u64(builder, CAMFIELD_InternalPinID, pin) && msgbuilder_end(builder, &reply) &&
             reply;
        if (ok) {
            reply->msg_type = MSGTYPE_Reply;
            ok = msgnode_send_ack(node, msg, reply);
        }
        msgbuilder_unlock(builder);
        // An ack that could not be built or sent falls through to the nack, so the manager still
        // gets an answer that frees the device.
        if (ok) return;
    }
    // The reply's user id is the pin id: the manager unpins on a nack too.
    msgnode_send_nack(node, msg, nullptr);
}

// Body of the download and latch threads. The node is attached from within the thread, which is
// what start_slot waits for, and the builder is local to the thread, so replies of different
// threads do not share one.
void pool_thread(void* user) {
    msgnode_t& node = *static_cast<msgnode_t*>(user);
    msgbuilder_t builder;
    msgbuilder_init(builder);
    msgnode_set_name(node.id, string_make("trthread"));
    msgnode_attach(node, pool_request, &builder);
    // Waits without a time limit, so an idle thread notices the quit request when a message wakes
    // it; trmanager_stop_threads sends the end-of-messages entry for this.
    while (!msg_quit_requested())
        msg_poll(1, TimeUnit::Infinite);
    msgbuilder_term(builder);
    msgnode_detach(node);
    MtpContext(false).close();
}

// Starts the slot's thread when it is not running and waits until its node serves.
bool start_slot(poolslot_t& slot, const char* name) {
    if (thread_is_running(slot.thread)) return true;
    // Clears away the handle of an earlier thread that has ended; the latch threads, for example,
    // are joined but not terminated in trmanager_stop_threads.
    thread_term(slot.thread);
    if (!thread_create(slot.thread, string_make(name), pool_thread, &slot.node)) return false;
    // hand_over sends to this node right after the return, so the node has to be attached by then.
    msgnode_wait_attached(slot.node, 1, TimeUnit::Infinite);
    return true;
}

// The reply handler of the manager node.
void manager_reply(msgnode_t&, const msg_t* msg, void* userctx) {
    (void)userctx;
    QM_ASSERT_AS(msg != nullptr, "msg != nullptr");
    if (msg == nullptr) return;
    QM_ASSERT_AS(msg_type(msg) == MSGTYPE_Reply, "msg_type(msg) == MSGTYPE_Reply");
    const u16 id = msg_id(msg);
    QM_ASSERT_AS(id == TRANSPORTMSG_DownloadInternal || id == TRANSPORTMSG_LatchInternal,
                 "msg_id(msg) == TRANSPORTMSG_DownloadInternal || msg_id(msg) == TRANSPORTMSG_LatchInternal");
    if (msg_type(msg) != MSGTYPE_Reply ||
        (id != TRANSPORTMSG_DownloadInternal && id != TRANSPORTMSG_LatchInternal))
        return;
    // The pin id travels as the user id, so an ack and a nack both give the device back.
    trdevice_t device{};
    if (TransportContext().unpinDevice(msg_user_id(msg), device)) {
        // Undoes the trdevice_set_available(device, false) of hand_over, after which the camera
        // thread may update, detach or close the device again. If the pin is unknown, nothing
        // changes.
        if (!trdevice_is_available(device)) trdevice_set_available(device, true);
    }
    trdevice_release(device);
}

// Pins the device, marks it unavailable and sends it to the slot's node; undone on failure.
bool hand_over(trmanager_t* obj, const trdevice_t& device, poolslot_t& slot, u16 id, s32 latch_index) {
    TransportContext context;
    // Marked busy before the request leaves, so that the camera thread stays off the device from
    // here on; it stays so until manager_reply runs or the rollback below.
    trdevice_set_available(device, false);
    const u64 pin = context.pinDevice(device);
    // The pin also travels as the 32-bit user id of the request, so it has to fit: 4294967295
    // passes, while 4294967296 would be cut to 0 by the cast and the reply could not be matched to
    // its pin.
    bool ok = pin != 0 && pin <= 0xFFFFFFFFull;
    msgbuilder_lock(obj->builder);
    msg_t* request = nullptr;
    ok = ok && msgbuilder_begin(obj->builder, id, MSGDATATYPE_Object) &&
         msgbuilder_add_u64(obj->builder, CAMFIELD_InternalPinID, pin) &&
         (id != TRANSPORTMSG_LatchInternal ||
          msgbuilder_add_s32(obj->builder, CAMFIELD_CameraLatchIndex, latch_index)) &&
         msgbuilder_end(obj->builder, &request) && request;
    if (ok) {
        request->msg_type = MSGTYPE_Request;
        ok = msgnode_send_request(obj->node, slot.node.id, u32(pin), request);
    }
    msgbuilder_unlock(obj->builder);
    if (!ok) {
        trdevice_t pinned{};
        // No reply will come for a request that was not sent, so the pin is undone here and the
        // reference that unpinDevice hands out is released.
        if (pin != 0) context.unpinDevice(pin, pinned);
        trdevice_release(pinned);
        trdevice_set_available(device, true);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to hand camera to transport thread: %s",
                   trdevice_pnpid(device).path.cstr);
    }
    return ok;
}

// Closes a device that leaves the manager and queues it for the owner's report. Its photos leave the
// store for good: the owner's last update reports what the close changed without storing it again.
void retire(trmanager_t* obj, trdevice_t& device) {
    // The photos go first, while the device is still open and its object list can be walked to
    // find their keys.
    trmanager_remove_objects(obj, device);
    trdevice_set_left(device);
    trdevice_close(device);
    array_append(obj->pending_disconnect, device); // the reference moves
    // The array took the reference over without adding one, so the caller's handle is emptied;
    // releasing both would drop the device one time too many.
    device = trdevice_t{};
}

void log_detection(const array_t<pnpid_t>& all, const array_t<pnpid_t>& stale, const array_t<pnpid_t>& added,
                   u32 deferred) {
    String text;
    string_format(text, "detected devices: %u new, %u stale", u32(array_size(added)), u32(array_size(stale)));
    String line;
    for (const pnpid_t& id : stale) {
        string_format(line, "\nstale: %s port=%d id=%s", TransportType_to_string(id.type).cstr, s32(id.port),
                      id.path.cstr);
        string_append(text, line);
    }
    for (const pnpid_t& id : added) {
        string_format(line, "\nnew:   %s port=%d id=%s", TransportType_to_string(id.type).cstr, s32(id.port),
                      id.path.cstr);
        string_append(text, line);
    }
    if (deferred > 0) {
        string_format(line, "\n%u more new devices are opened in the next passes", deferred);
        string_append(text, line);
    }
    log_print_string(LOGLEVEL_Info, LOGCATEGORY_Camera, text);
    // The complete list is put together only for verbose logging, so that a usual pass costs one
    // message.
    if (!log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Camera)) return;
    string_format(text, "detected devices: %u total", u32(array_size(all)));
    for (const pnpid_t& id : all) {
        string_format(line, "\n%s port=%d id=%s", TransportType_to_string(id.type).cstr, s32(id.port),
                      id.path.cstr);
        string_append(text, line);
    }
    log_print_string(LOGLEVEL_Verbose, LOGCATEGORY_Camera, text);
}

bool contains_id(const array_t<pnpid_t>& ids, const pnpid_t& id) {
    for (const pnpid_t& other : ids)
        if (pnpid_eq(other, id)) return true;
    return false;
}

// array_clear drops the elements without releasing them, which the moves in trmanager_detect rely
// on. Identities that are not moved elsewhere must therefore be terminated one by one first.
void term_ids(array_t<pnpid_t>& ids) {
    for (pnpid_t& id : ids)
        pnpid_term(id);
    array_clear(ids);
}

} // namespace

// ---- the manager ----

trmanager_t* trmanager_create() {
    // Comes before trdriver_init, which looks the back ends up through transport_backend and
    // creates a driver for each one found.
    transport_install_builtin_backends();
    trmanager_t* obj = memory_new<trmanager_t>(make_tag("trm"), 0);
    if (obj == nullptr) return nullptr;
    trdriver_init(obj->backends);
    timer_init(obj->detection_timer);
    msgnode_init(obj->node);
    msgbuilder_init(obj->builder);
    array_init(obj->device_ids);
    array_init(obj->failed_ids);
    array_init(obj->pending_disconnect);
    array_init(obj->lost_devices);
    // All nodes are prepared up front, 16 * 4 = 64 for the pools and 40 for the latches, but no
    // thread starts until a dispatch needs its slot.
    for (threadpool_t& pool : obj->threadpools) {
        for (poolslot_t& slot : pool.slots)
            msgnode_init(slot.node);
    }
    for (poolslot_t& slot : obj->latchpool.slots)
        msgnode_init(slot.node);
    return obj;
}

// Expects trmanager_close to have run, which empties the lists the asserts check. What is left
// nevertheless is released, since the arrays and maps hold plain handles that do not release
// themselves.
void trmanager_free(trmanager_t* obj) {
    if (obj == nullptr) return;
    QM_ASSERT_AS(array_is_empty(obj->device_ids), "array_is_empty(device_ids)");
    QM_ASSERT_AS(obj->objects.empty(), "objects.empty()");
    QM_ASSERT_AS(obj->devices.empty(), "devices.empty()");
    QM_ASSERT_AS(array_is_empty(obj->lost_devices), "array_is_empty(lost_devices)");
    QM_ASSERT_AS(array_is_empty(obj->pending_disconnect), "array_is_empty(pending_disconnect)");
    QM_ASSERT_AS(obj->num_threadpools == 0, "num_threadpools == 0");
    trdriver_term(obj->backends);
    msgnode_term(obj->node);
    msgbuilder_term(obj->builder);
    timer_term(obj->detection_timer);
    term_ids(obj->device_ids);
    array_term(obj->device_ids);
    term_ids(obj->failed_ids);
    array_term(obj->failed_ids);
    for (trdevice_t& device : obj->pending_disconnect)
        trdevice_release(device);
    array_term(obj->pending_disconnect);
    for (trdevice_t& device : obj->lost_devices)
        trdevice_release(device);
    array_term(obj->lost_devices);
    for (auto& [key, object] : obj->objects)
        trobject_release(object);
    for (auto& [key, device] : obj->devices)
        trdevice_release(device);
    for (threadpool_t& pool : obj->threadpools) {
        for (poolslot_t& slot : pool.slots) {
            thread_term(slot.thread);
            msgnode_term(slot.node);
        }
    }
    for (poolslot_t& slot : obj->latchpool.slots) {
        thread_term(slot.thread);
        msgnode_term(slot.node);
    }
    memory_free(obj);
}

void trmanager_open(trmanager_t* obj) {
    if (obj == nullptr) return;
    TransportContext(true);
    trdriver_open(obj->backends);
    msgnode_set_name(obj->node.id, string_make("trmanager"));
    msgnode_attach(obj->node, manager_reply, obj);
    // Both shutdown steps run once per open and then return early, so the flags are cleared here
    // to let them run again for this session.
    obj->threads_stopped = false;
    obj->devices_closed = false;
}

void trmanager_stop_threads(trmanager_t* obj) {
    if (obj == nullptr || obj->threads_stopped) return;
    obj->threads_stopped = true;
    TransportContext context;
    context.resetAllLatches();
    for (poolslot_t& slot : obj->latchpool.slots) {
        // All threads are told to end before the first join, so they wind down side by side and
        // the wait is about as long as the slowest one, not the sum of all.
        if (thread_is_running(slot.thread)) msg_send_eom(slot.node.id);
    }
    for (threadpool_t& pool : obj->threadpools) {
        for (poolslot_t& slot : pool.slots) {
            if (thread_is_running(slot.thread)) msg_send_eom(slot.node.id);
        }
    }
    const u64 pinned = context.numPinnedDevices();
    if (pinned > 0)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "waiting for pending downloads to complete: %zu",
                   size_t(pinned));
    // A thread's last replies wait in this thread's channel, behind its end-of-messages entry: they
    // are never taken in, so what was asked of the ended threads is forgotten.
    for (poolslot_t& slot : obj->latchpool.slots) {
        // Has no time limit: a transfer in progress is finished first, so this call can block for
        // as long as the transfer takes.
        thread_join(slot.thread, 0, TimeUnit::Infinite);
        msgnode_forget_requests_to(obj->node, slot.node.id);
    }
    obj->latchpool.num_threads = 0;
    obj->latchpool.next = 0;
    for (threadpool_t& pool : obj->threadpools) {
        for (poolslot_t& slot : pool.slots) {
            thread_join(slot.thread, 0, TimeUnit::Infinite);
            thread_term(slot.thread);
            msgnode_forget_requests_to(obj->node, slot.node.id);
        }
        // Marks the pool as free. With num_threadpools back at 0, the next dispatch after a reopen
        // starts again with pool 0.
        pool.port = -1;
        pool.num_threads = 0;
        pool.next = 0;
    }
    obj->num_threadpools = 0;
    // The pool threads are gone and their replies are not taken in: the pins are undone here.
    context.close();
}

void trmanager_close_devices(trmanager_t* obj) {
    if (obj == nullptr || obj->devices_closed) return;
    // The pool threads must have ended before a device is closed, as one of them might still be in
    // the middle of a transfer on it.
    trmanager_stop_threads(obj);
    obj->devices_closed = true;
    auto close = [](const trdevice_t& device) {
        // A device that was busy at the stop stays marked so, because the reply that would have
        // cleared the mark is not taken in; it is cleared by hand before the close.
        if (!trdevice_is_available(device)) trdevice_set_available(device, true);
        trdevice_close(device);
    };
    for (const trdevice_t& device : obj->lost_devices)
        close(device);
    // The devices stay in their containers, closed but still referenced; trmanager_close drains
    // and releases them.
    for (const auto& [key, device] : obj->devices)
        close(device);
}

void trmanager_close(trmanager_t* obj) {
    if (obj == nullptr) return;
    trmanager_close_devices(obj);

    // Photo objects hold references to their devices, so they go before the device lists.
    for (auto& [key, object] : obj->objects)
        trobject_release(object);
    obj->objects.clear();
    for (trdevice_t& device : obj->pending_disconnect)
        trdevice_release(device);
    array_clear(obj->pending_disconnect);
    auto shut = [](trdevice_t& device) {
        // Draining follows the close made by trmanager_close_devices; it must come before the
        // release, which may end the device.
        trdevice_drain(device);
        trdevice_release(device);
    };
    for (trdevice_t& device : obj->lost_devices)
        shut(device);
    array_clear(obj->lost_devices);
    for (auto& [key, device] : obj->devices)
        shut(device);
    obj->devices.clear();
    term_ids(obj->device_ids);
    term_ids(obj->failed_ids);
    // The drivers are closed after the devices that were opened through them are gone from the
    // manager.
    trdriver_close(obj->backends);
    msgnode_detach(obj->node);
}

// One cycle of the camera thread: a change of back end comes first, then the drivers and idle
// devices are updated, then a detection runs if one is due, and last a lost device may be retired.
// The flags returned are those of the drivers and devices joined by OR.
u32 trmanager_update(trmanager_t* obj) {
    if (obj == nullptr) return 0;
    u32 flags = 0;
    if (trdriver_backend_changed(obj->backends)) {
        // Only available devices are closed; the switch waits until no device of a retiring back
        // end is left.
        bool waiting = false;
        // Walks from the back, so that removing element i does not move the ones still to be
        // visited.
        for (u64 i = array_size(obj->lost_devices); i-- > 0;) {
            trdevice_t& device = array_get(obj->lost_devices, i);
            if (!trdriver_is_retiring(obj->backends, trdevice_pnpid(device).type)) continue;
            if (!trdevice_is_available(device)) {
                waiting = true;
                continue;
            }
            // A plain copy of the handle without a new reference: the removal forgets the old one,
            // and retire passes the reference on. The device must be read before the removal, as
            // the array element is gone afterwards.
            trdevice_t moved = device;
            array_remove(obj->lost_devices, i, 1);
            retire(obj, moved);
        }
        for (auto it = obj->devices.begin(); it != obj->devices.end();) {
            if (!trdriver_is_retiring(obj->backends, trdevice_pnpid(it->second).type)) {
                ++it;
                continue;
            }
            if (!trdevice_is_available(it->second)) {
                waiting = true;
                ++it;
                continue;
            }
            trdevice_t moved = it->second;
            it = obj->devices.erase(it);
            retire(obj, moved);
        }
        if (waiting) {
            obj->switch_pending = true;
        } else {
            // trdriver_apply closes the driver the retiring devices came from, so it has to wait
            // until they have been closed.
            trdriver_apply(obj->backends);
            timer_stop(obj->detection_timer); // the new back end is detected at once
            // This bit is part of the mask 7 tested below, so together with the stopped timer it
            // makes the detection run in this same update.
            flags |= 1;
        }
    } else if (obj->switch_pending) {
        bool waiting = false;
        for (auto it = obj->devices.begin(); it != obj->devices.end();) {
            if (trdriver_is_retiring(obj->backends, trdevice_pnpid(it->second).type)) {
                // A busy device belongs to a pool thread. It stays in the map, and the next update
                // looks at it again after its reply has come in.
                if (!trdevice_is_available(it->second)) {
                    waiting = true;
                } else {
                    trdevice_t moved = it->second;
                    it = obj->devices.erase(it);
                    retire(obj, moved);
                    continue;
                }
            }
            ++it;
        }
        for (const trdevice_t& device : obj->lost_devices)
            waiting = waiting || (trdriver_is_retiring(obj->backends, trdevice_pnpid(device).type) &&
                                  !trdevice_is_available(device));
        if (!waiting) {
            obj->switch_pending = false;
            trdriver_apply(obj->backends);
            timer_stop(obj->detection_timer); // the new back end is detected at once
            flags |= 1;
        }
    }
    flags |= trdriver_update(obj->backends);
    for (auto& [key, device] : obj->devices) {
        // Busy devices are left out, because a pool thread is using their transport.
        if (trdevice_is_available(device)) flags |= transport_update(trdevice_transport(device));
    }
    if ((flags & 7) != 0) obj->detection_needed = true;
    if (obj->detection_needed && !timer_is_running(obj->detection_timer)) {
        trmanager_detect(obj);
        // A pass that left devices not yet tried keeps detection needed: it runs again in the next
        // update, and the timer starts once every device found has been tried.
        if (!obj->detection_needed)
            timer_start(obj->detection_timer, k_detect_interval_ms, TimeUnit::Milliseconds);
    }
    for (u64 i = 0; i < array_size(obj->lost_devices); ++i) {
        // At most one lost device is retired per update. With the list {busy, idle, idle}, this
        // update takes the second, the next one the third, and the busy one follows after its
        // reply. Leaving the loop also matters because the removal has shifted the elements under
        // the index.
        trdevice_t& device = array_get(obj->lost_devices, i);
        if (!trdevice_is_available(device)) continue;
        trdevice_t moved = device;
        array_remove(obj->lost_devices, i, 1);
        retire(obj, moved);
        break;
    }
    return flags;
}

// Tells whether the camera thread may sleep instead of polling. Any device still held, in
// whichever list, or a pending switch refuses it; otherwise the drivers decide.
bool trmanager_wait(trmanager_t* obj, trwait_t& wait) {
    if (obj == nullptr) return false;
    if (!obj->devices.empty() || !array_is_empty(obj->lost_devices) ||
        !array_is_empty(obj->pending_disconnect) || obj->switch_pending)
        return false;
    if (!trdriver_wait(obj->backends, wait)) return false;
    if (obj->detection_needed) {
        // Rounds up to whole milliseconds: 1500 microseconds left give (1500 + 999) / 1000 = 2.
        // Rounding down would wake the thread before the timer has run out. With the timer
        // stopped, detection is due now and the bound is 0.
        trwait_bound(wait, timer_is_running(obj->detection_timer)
                               ? (timer_remaining(obj->detection_timer, TimeUnit::Microseconds) + 999) / 1000
                               : 0);
    }
    return true;
}

bool trmanager_detect(trmanager_t* obj) {
    if (obj == nullptr) return false;
    obj->detection_needed = false;
    timer_stop(obj->detection_timer);
    ArrayScope<pnpid_t> stale, all, added;
    // stale starts as the complete old list. Each identity found again is taken out below, so what
    // remains are the devices that have gone.
    for (pnpid_t& id : obj->device_ids)
        array_append(stale, id); // the identities move
    array_clear(obj->device_ids);
    const bool result = trdriver_detect(obj->backends, all);
    // The new identities by their place in `all`, those that failed to open the last time they were
    // tried after the others; the first k_max_opens_per_detection of them are opened in this pass.
    std::vector<u64> fresh, retried;
    for (u64 index = 0; index < array_size(all); ++index) {
        const pnpid_t& id = array_get(all, index);
        bool present = false;
        for (u64 i = 0; i < array_size(stale); ++i) {
            if (pnpid_eq(array_get(stale, i), id)) {
                pnpid_term(array_get(stale, i));
                array_remove(stale, i, 1);
                present = true;
                break;
            }
        }
        // An identity that is not accepted stays in all and so ends up in device_ids: the next
        // pass finds it present and does not ask again until it has disappeared once.
        if (present || !trdriver_accept(obj->backends, id)) continue;
        (contains_id(obj->failed_ids, id) ? retried : fresh).push_back(index);
    }
    // With 20 untried and 3 failed identities, this pass opens the first 16 untried ones and
    // defers 7: the other 4 untried and the 3 failed.
    fresh.insert(fresh.end(), retried.begin(), retried.end());
    // Marked by place in all rather than opened in the order of fresh, so added keeps the order in
    // which the devices were detected.
    std::vector<bool> opened(array_size(all), false);
    for (u64 i = 0; i < fresh.size() && i < k_max_opens_per_detection; ++i)
        opened[fresh[i]] = true;
    for (u64 index = 0; index < array_size(all); ++index) {
        if (!opened[index]) continue;
        pnpid_t copy;
        pnpid_init(copy);
        // A copy, because the original stays in all and becomes part of device_ids if the open
        // succeeds.
        pnpid_copy(copy, array_get(all, index));
        array_append(added, copy);
    }
    // The others are left for the next pass, which offers them as new again; those that failed to
    // open keep their mark until they are tried.
    ArrayScope<pnpid_t> still_failed;
    const u32 deferred = u32(fresh.size() - array_size(added));
    u32 deferred_untried = 0;
    // The deferred places form the tail of fresh but need not ascend, since the failed ones were
    // put behind the untried. Sorted, {9, 12, 4} becomes {4, 9, 12} and the loop removes 12, 9 and
    // 4 in turn; removing 4 first would shift the other two by one.
    if (deferred > 0) std::sort(fresh.end() - deferred, fresh.end());
    for (u32 i = 0; i < deferred; ++i) {
        const u64 index = fresh[fresh.size() - 1 - i]; // from the last, so that the places hold
        pnpid_t& id = array_get(all, index);
        if (contains_id(obj->failed_ids, id)) {
            array_append(still_failed, id); // the identity moves
        } else {
            pnpid_term(id);
            ++deferred_untried;
        }
        array_remove(all, index, 1);
    }
    // The marks are rebuilt: deferred failures keep theirs, those tried in this pass get a new one
    // below if they fail again, and those that were unplugged lose it.
    term_ids(obj->failed_ids);
    for (pnpid_t& id : still_failed)
        array_append(obj->failed_ids, id); // the identities move
    array_clear(still_failed);
    log_detection(all, stale, added, deferred);
    // While devices not yet tried wait, the next camera-thread cycle detects again without waiting
    // for the detection timer; devices that failed to open wait for the next detection, as always.
    if (deferred_untried > 0) obj->detection_needed = true;

    for (const pnpid_t& id : stale) {
        for (auto it = obj->devices.begin(); it != obj->devices.end(); ++it) {
            if (!pnpid_eq(trdevice_pnpid(it->second), id)) continue;
            trdevice_set_lost(it->second);
            // Moved aside instead of closed, since a pool thread may still be using the device;
            // trmanager_update retires it once it is available. A stale identity that had no
            // device finds no match and is simply dropped.
            array_append(obj->lost_devices, it->second); // the reference moves
            obj->devices.erase(it);
            break;
        }
    }
    for (const pnpid_t& id : added) {
        trdevice_t device{};
        if (trdevice_open(device, id)) {
            const string_t& key = sortable_key(device);
            QM_ASSERT_AS(string_not_empty(key), "string_not_empty(sortable_key(device))");
            auto found = obj->devices.find(key_of(key));
            if (found != obj->devices.end()) {
                // A device already stored under this key (the camera came back on another path)
                // is treated as lost, so that it is closed and reported, not left open and unreachable.
                trdevice_set_lost(found->second);
                array_append(obj->lost_devices, found->second);
                obj->devices.erase(found);
            }
            // The map takes over the reference that trdevice_open gave, so device is not released
            // here.
            obj->devices.emplace(key_of(key), device);
            continue;
        }
        // A failed open can leave a device behind that was already created, which needs the
        // complete close, drain and release.
        if (trdevice_is_valid(device)) {
            trdevice_close(device);
            trdevice_drain(device);
            trdevice_release(device);
        }
        // Taken out of all so that it does not enter device_ids; otherwise the next pass would
        // take it for present and not try to open it again.
        for (u64 i = 0; i < array_size(all); ++i) {
            if (pnpid_eq(array_get(all, i), id)) {
                pnpid_term(array_get(all, i));
                array_remove(all, i, 1);
                break;
            }
        }
        pnpid_t failed;
        pnpid_init(failed);
        // added releases its own identities at the end of the pass, so the mark needs a copy.
        pnpid_copy(failed, id);
        array_append(obj->failed_ids, failed);
    }
    for (pnpid_t& id : all)
        array_append(obj->device_ids, id); // the identities move
    array_clear(all);
    term_ids(stale);
    term_ids(added);

    for (auto& [key, device] : obj->devices) {
        // A busy device that asks to be reopened is passed over and gets its turn in a later
        // detection.
        if (trdevice_is_available(device) && trdevice_transport(device).needs_reopen) trdevice_reopen(device);
    }
    return result;
}

// Returns the map itself, not a copy, and does not check for null. References into it are
// invalidated when trmanager_update or trmanager_detect erases the entry.
trdevicemap_t& trmanager_devices(trmanager_t* obj) {
    return obj->devices;
}

array_t<trdevice_t>& trmanager_pending_disconnect(trmanager_t* obj) {
    return obj->pending_disconnect;
}

const array_t<trdevice_t>& trmanager_lost_devices(trmanager_t* obj) {
    return obj->lost_devices;
}

trobjectmap_t& trmanager_objects(trmanager_t* obj) {
    return obj->objects;
}

void trmanager_clear_pending_disconnect(trmanager_t* obj) {
    for (trdevice_t& device : obj->pending_disconnect) {
        // retire has already closed these devices; what remains is to drain them and drop the
        // reference that the queue held.
        if (trdevice_is_available(device)) trdevice_drain(device);
        trdevice_release(device);
    }
    array_clear(obj->pending_disconnect);
}

bool trmanager_find_device(trmanager_t* obj, const string_t& key, trdevice_t& out) {
    // Searches by a view, so no std::string has to be built for the lookup.
    auto it = obj->devices.find(std::string_view(key.cstr ? key.cstr : "", string_length(key)));
    if (it == obj->devices.end()) return false;
    trdevice_copy(out, it->second);
    return true;
}

bool trmanager_find_object(trmanager_t* obj, const string_t& key, trobject_t& out) {
    auto it = obj->objects.find(key_of(key));
    if (it == obj->objects.end()) return false;
    // The caller gets a reference of its own and must release it. If the store drops the object
    // later, the copy turns invalid but can still be released.
    trobject_copy(out, it->second);
    return true;
}

void trmanager_clean_objects(trmanager_t* obj) {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cleaning %zu photo objects from store",
               obj->objects.size());
    for (auto& [key, object] : obj->objects) {
        // Marked before the release, because copies held elsewhere share the impl and would
        // otherwise go on pointing at the object.
        trobject_set_orphan(object);
        trobject_release(object);
    }
    obj->objects.clear();
    // The devices are asked to clean up as well, busy ones included, as the availability is not
    // checked here.
    for (auto& [key, device] : obj->devices)
        trdevice_request_clean(device);
}

void trmanager_add_object(trmanager_t* obj, const trdevice_t& device, mtpobject_t* object) {
    if (obj == nullptr || object == nullptr) return;
    const std::string key = mtpobject_key(*object);
    QM_ASSERT_AS(!key.empty(), "string_not_empty(sortable_key(object))");
    if (key.empty()) return;
    // The first object stored under a key wins; a second one with the same key is ignored, so
    // adding an object twice is no error.
    if (obj->objects.count(key) != 0) return;
    trobject_t stored{};
    // The map takes over the reference, so stored is not released. If the creation fails, nothing
    // is stored and the caller is not told.
    if (trobject_create(stored, device, object)) obj->objects.emplace(key, stored);
}

void trmanager_remove_objects(trmanager_t* obj, const trdevice_t& device) {
    if (obj == nullptr || !trdevice_is_valid(device)) return;
    // Called on the camera thread while the device is available: no pool thread changes its list.
    for (mtpobject_t* object : trdevice_mtp(device).objects_list) {
        auto it = obj->objects.find(mtpobject_key(*object));
        if (it == obj->objects.end()) continue; // never stored, or cleaned already
        // Copies that were given out before stay allocated but become invalid, so they do not
        // reach an object of a device that is about to close.
        trobject_set_orphan(it->second);
        trobject_release(it->second);
        obj->objects.erase(it);
    }
}

bool trmanager_dispatch_download(trmanager_t* obj, const trdevice_t& device) {
    QM_ASSERT_AS(trdevice_is_available(device), "trdevice_is_available(device)");
    if (obj == nullptr || !trdevice_is_available(device)) return false;
    s32 pool_index = -1, thread_index = -1;
    // A device keeps the slot it was given first, so its later downloads go to the same thread;
    // pool and slot are chosen just once per device.
    if (!trdevice_get_download_thread(device, pool_index, thread_index)) {
        const s32 port = s32(trdevice_pnpid(device).port);
        pool_index = -1;
        for (s32 i = 0; i < obj->num_threadpools; ++i) {
            if (obj->threadpools[i].port == port) pool_index = i;
        }
        if (pool_index < 0 && obj->num_threadpools < k_max_pools) {
            pool_index = obj->num_threadpools++;
            threadpool_t& pool = obj->threadpools[pool_index];
            pool.port = port;
            pool.num_threads = 0;
            pool.next = 0;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "initialising threadpool[%d] for port: %d",
                       pool_index, port);
        }
        // All 16 pools are taken by other ports, so the device shares pool 0, whose port differs
        // from its own.
        if (pool_index < 0) pool_index = 0;
        threadpool_t& pool = obj->threadpools[pool_index];
        thread_index = pool.next;
        pool.next = (pool.next + 1) % k_threads_per_pool;
        // True just in the first round: the first four devices get slots 0 to 3 and raise
        // num_threads to 4, while the fifth gets slot 0 again, and 0 >= 4 does not hold.
        if (thread_index >= pool.num_threads) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "starting download thread[%d] for port: %d",
                       thread_index, pool.port);
            ++pool.num_threads;
        }
        trdevice_set_download_thread(device, pool_index, thread_index);
    }
    poolslot_t& slot = obj->threadpools[pool_index].slots[thread_index];
    // The device has not been pinned or marked busy yet, so a failed start needs no rollback.
    if (!start_slot(slot, "qm transport")) return false;
    return hand_over(obj, device, slot, TRANSPORTMSG_DownloadInternal, -1);
}

bool trmanager_dispatch_latch(trmanager_t* obj, const trdevice_t& device, s32 latch_index) {
    QM_ASSERT_AS(trdevice_is_available(device), "trdevice_is_available(device)");
    if (obj == nullptr || !trdevice_is_available(device)) return false;
    s32 thread_index = -1;
    // Works as for downloads, but with one pool of 40 slots for all ports. With more than 40
    // devices two share a thread, and the second capture is not handled before the first has
    // ended.
    if (!trdevice_get_latch_thread(device, thread_index)) {
        latchpool_t& pool = obj->latchpool;
        thread_index = pool.next;
        pool.next = (pool.next + 1) % k_max_latch_threads;
        if (thread_index >= pool.num_threads) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "starting latch thread[%d]", thread_index);
            ++pool.num_threads;
        }
        trdevice_set_latch_thread(device, thread_index);
    }
    poolslot_t& slot = obj->latchpool.slots[thread_index];
    if (!start_slot(slot, "qm latch")) return false;
    // The index goes into the request for the latch case alone, where pool_request reads it and
    // refuses the work without it.
    return hand_over(obj, device, slot, TRANSPORTMSG_LatchInternal, latch_index);
}

} // namespace qm
