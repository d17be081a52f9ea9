// The camera server's life, loop, device updates, events and replies.

#include "cameraserver_internal.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpobject.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

namespace qm {

namespace {

std::atomic<camerawaithook_t> g_wait_hook{nullptr};

// After answering, the idle thread gives up the processor once (see the loop). A requester that
// takes it reads its reply and waits again within a few tens of microseconds; a yield that comes back
// only after SLOW_YIELD_US means another busy thread had the processor. When such yields come close
// together, the thread keeps the processor for NO_YIELD_MS (tick clock), so that its next cycle and
// request do not wait for others.
constexpr s64 SLOW_YIELD_US = 50;
constexpr s64 NO_YIELD_MS = 100;

// A watched key changed: the camera thread's key descriptor becomes readable.
void wake_on_key(void* user) {
    const int fd = *static_cast<const int*>(user);
    const u64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
}

// Empties the key descriptor before the manager reads its keys, so a change made after this read
// wakes the next sleep.
void drain_key_wake(const cameraserver_t& obj) {
    u64 count = 0;
    if (obj.key_wake_fd >= 0) {
        [[maybe_unused]] const ssize_t read = ::read(obj.key_wake_fd, &count, sizeof(count));
    }
}

// Builds one event with `write` filling its root object and sends it to the node's subscribers; a
// message that cannot be built is dropped.
template <typename Write> void send_event(cameraserver_t& obj, msgnode_t& node, u16 id, Write write) {
    msgbuilder_lock(obj.builder);
    msg_t* event = nullptr;
    if (msgbuilder_begin(obj.builder, id, MSGDATATYPE_Object) && write(obj.builder) &&
        msgbuilder_end(obj.builder, &event) && event) {
        msgnode_send_event(node, event);
    }
    msgbuilder_unlock(obj.builder);
}

void send_liveview(cameraserver_t& obj, msgnode_t& node, const camera_t& camera) {
    send_event(obj, node, CAMMSG_LiveviewUpdated, [&](msgbuilder_t& builder) {
        return msgbuilder_add_str(builder, CAMFIELD_CameraSelection, String("Single")) &&
               msgbuilder_add_str(builder, CAMFIELD_CameraKey, camera.key) &&
               msgbuilder_add_raw(builder, CAMFIELD_CameraLiveviewImage, camera.liveview.image);
    });
}

void send_photo(cameraserver_t& obj, msgnode_t& node, const photo_t& photo) {
    send_event(obj, node, CAMMSG_PhotoUpdated,
               [&](msgbuilder_t& builder) { return photo_write(photo, builder); });
}

// Sends the photos the devices changed since their last update (those of the downloads that ended
// while the camera thread was ending, and those the devices' close saved or left on the camera),
// without updating the devices. Lost devices are met too: one whose camera went while a pool thread
// downloaded from it is closed only now, and nothing reported what that download saved; a lost
// device waiting for its turn to close is not updated either. Devices that left the manager were
// updated and released by the loop's last cycle.
void send_saved_photos(cameraserver_t& obj, msgnode_t& node, std::vector<DeviceRef>& devices) {
    cameraserver_list_devices(obj.manager, devices);
    for (const trdevice_t& device : trmanager_lost_devices(obj.manager))
        devices.emplace_back(device);
    for (const DeviceRef& device : devices) {
        if (!trdevice_is_valid(device.get()) || !trdevice_is_available(device.get())) continue;
        const mtpdevice_t& mtp = trdevice_mtp(device.get());
        for (u64 i = 0; i < array_size(mtp.changed_objects); ++i) {
            if (const mtpobject_t* object = array_get(mtp.changed_objects, i))
                send_photo(obj, node, mtpobject_photo(*object));
        }
    }
}

// Updates the available devices that the round has not updated yet, in the list's order, until they
// have taken CAMERASERVER_DEVICE_BUDGET_MS (one device at least). True when the round is over: every
// device has had its update. Otherwise the devices passed are noted, and the next cycle goes on with
// the others; a device that left meanwhile is simply not met again.
bool update_devices(cameraserver_t& obj, msgnode_t& node, const std::vector<DeviceRef>& devices) {
    const u64 start = time_ticks();
    const u64 budget = time_to_ticks(CAMERASERVER_DEVICE_BUDGET_MS, TimeUnit::Milliseconds);
    bool updated = false;
    for (size_t i = 0; i < devices.size(); ++i) {
        trdevice_t& device = devices[i].get();
        if (!obj.round_updated.empty() && obj.round_updated.count(device.impl) != 0) continue;
        if (updated && time_ticks() - start >= budget) {
            for (size_t k = 0; k < i; ++k)
                obj.round_updated.insert(devices[k].get().impl);
            return false;
        }
        if (!trdevice_is_available(device)) continue;
        cameraserver_update_device(obj, node, device);
        updated = true;
    }
    obj.round_updated.clear();
    return true;
}

} // namespace

// ---- life cycle ----

bool cameraserver_init(cameraserver_t& obj) {
    msgbuilder_init(obj.builder);
    obj.tasks = {};
    obj.manager = trmanager_create();
    if (!obj.manager) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "camera server: failed to create the transport manager");
        return false;
    }
    obj.key_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool watched = obj.key_wake_fd >= 0;
    for (const char* key : TRMANAGER_WATCHED_KEYS)
        watched = watched && config_watch(String(key), wake_on_key, &obj.key_wake_fd);
    if (!watched) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "camera server: failed to watch the transport keys");
        return false;
    }
    return true;
}

void cameraserver_term(cameraserver_t& obj) {
    QM_ASSERT_AS(array_is_empty(obj.tasks.tasks), "array_is_empty(tasks)");
    while (!array_is_empty(obj.tasks.tasks)) {
        task_t<msg_t>* task = array_get(obj.tasks.tasks, 0);
        task_cancel(task);
        tasktracker_discard(obj.tasks, task);
    }
    tasktracker_term(obj.tasks);
    config_unwatch(wake_on_key, &obj.key_wake_fd);
    if (obj.key_wake_fd >= 0) {
        ::close(obj.key_wake_fd);
        obj.key_wake_fd = -1;
    }
    if (obj.manager) {
        trmanager_free(obj.manager);
        obj.manager = nullptr;
    }
    msgbuilder_term(obj.builder);
}

// ---- the loop ----

void cameraserver_run(cameraserver_t& obj, msgnode_t& node) {
    msgnode_set_name(msgnode_id(node), String("cameraserver"));
    if (!msgnode_attach(node, cameraserver_handle_request, &obj)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "camera server: failed to attach its message node");
        return;
    }
    QM_ASSERT_AS(obj.manager != nullptr, "obj.manager != nullptr");
    if (obj.manager) {
        trmanager_open(obj.manager);
    }
    ratecounter_t rate;
    ratecounter_init(rate);
    ratecounter_start(rate);
    std::vector<DeviceRef> devices;
    yieldkeep_t yield_keep;
    obj.round_updated.clear();
    bool round_over = true; // every device had its update since the last round began
    while (!msg_quit_requested()) {
        drain_key_wake(obj);
        if (obj.manager) {
            trmanager_update(obj.manager);
            cameraserver_list_devices(obj.manager, devices);
            round_over = update_devices(obj, node, devices);
            // Devices that left the manager in this cycle: their unfinished requests are answered.
            cameraserver_list_removed(obj.manager, devices);
            for (const DeviceRef& device : devices) {
                cameraserver_update_device(obj, node, device.get());
            }
            devices.clear();
            trmanager_clear_pending_disconnect(obj.manager);
        }
        camerawait_t wait;
        cameraserver_plan_wait(obj, wait);
        if (camerawaithook_t hook = g_wait_hook.load(std::memory_order_acquire)) hook(obj, wait);
        if (!wait.sleeps) {
            // Devices still waiting for their update: the channel is served without waiting for more.
            msg_poll(round_over ? CAMERASERVER_CYCLE_MS : 0, TimeUnit::Milliseconds);
        } else {
            // A message already waiting makes msg_wait_begin refuse: it is served at once below.
            if (msg_wait_begin()) {
                const s64 timeout = wait.inputs.timeout_ms;
                ::poll(wait.inputs.fds, nfds_t(wait.inputs.num_fds), timeout < 0 ? -1 : int(timeout));
                msg_wait_end();
            }
            const u64 replied = obj.replies_sent;
            msg_poll(0, TimeUnit::Zero);
            // A requester often looks for its reply on this same processor, without sleeping: it
            // reads it now, not only once this thread has done the next cycle's bookkeeping and is
            // back asleep. Only when idle: a thread with device work keeps the processor.
            if (obj.replies_sent != replied && array_is_empty(obj.tasks.tasks) &&
                thread_yield_unless_late(yield_keep, SLOW_YIELD_US, NO_YIELD_MS))
                obj.reply_yields++;
        }
        if (ratecounter_tick(rate)) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "camera server: %.2f hz",
                       double(ratecounter_rate(rate)));
        }
    }
    ratecounter_stop(rate);
    ratecounter_term(rate);
    if (obj.manager) {
        // A download under way finishes before its thread ends, and a photo held in camera memory
        // after a failed save has its last try when its device closes: either may save the photo and
        // release or delete it on the camera. What they saved is reported once the devices are closed
        // and before they are drained, so that the catalogue records every such photo.
        trmanager_stop_threads(obj.manager);
        trmanager_close_devices(obj.manager);
        send_saved_photos(obj, node, devices);
        devices.clear();
        trmanager_close(obj.manager);
    }
    const u64 left = array_size(obj.tasks.tasks);
    if (left > 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "discarding %llu camera tasks",
                   (unsigned long long)left);
        while (!array_is_empty(obj.tasks.tasks)) {
            task_t<msg_t>* task = array_get(obj.tasks.tasks, 0);
            task_cancel(task);
            tasktracker_discard(obj.tasks, task);
        }
    }
    msgnode_detach(node);
}

void cameraserver_set_wait_hook(camerawaithook_t hook) {
    g_wait_hook.store(hook, std::memory_order_release);
}

void cameraserver_plan_wait(cameraserver_t& obj, camerawait_t& out) {
    out = camerawait_t{};
    if (!array_is_empty(obj.tasks.tasks) || !obj.manager) return;
    const int wake = msg_wake_fd();
    if (wake < 0 || obj.key_wake_fd < 0 || !trwait_add_fd(out.inputs, wake, POLLIN) ||
        !trwait_add_fd(out.inputs, obj.key_wake_fd, POLLIN) || !trmanager_wait(obj.manager, out.inputs)) {
        out.inputs = trwait_t{};
        return;
    }
    out.sleeps = true;
}

// ---- device update ----

void cameraserver_update_device(cameraserver_t& obj, msgnode_t& node, trdevice_t& device) {
    QM_ASSERT_AS(trdevice_is_valid(device), "trdevice_is_valid(device)");
    if (!trdevice_is_valid(device) || !obj.manager) {
        return;
    }
    const u32 flags = trdevice_update(device, obj.manager);
    if (flags != 0) {
        mtpdevice_t& mtp = trdevice_mtp(device);
        const u32 groups = flags & CAMERAUPDATEFLAG_RecordGroups;
        if (groups != 0) {
            const u32 values = (groups & CAMERAUPDATEFLAG_PropertyValue) ? mtp.property_value_updates : 0;
            const u32 ranges =
                (groups & CAMERAUPDATEFLAG_PropertyRange) ? mtp.property_range_updates & values : 0;
            cameraserver_send_camera(obj, node, device, groups, values, ranges);
        }
        if (flags & CAMERAUPDATEFLAG_LiveviewImage) {
            send_liveview(obj, node, mtp.camera);
        }
        if (flags & CAMERAUPDATEFLAG_Photos) {
            for (u64 i = 0; i < array_size(mtp.changed_objects); ++i) {
                const mtpobject_t* object = array_get(mtp.changed_objects, i);
                if (object) {
                    send_photo(obj, node, mtpobject_photo(*object));
                }
            }
        }
        if (flags & CAMERAUPDATEFLAG_Tasks) {
            for (u64 i = 0; i < array_size(mtp.completed_tasks); ++i) {
                const mtpdevicetask_t done = array_get(mtp.completed_tasks, i);
                cameraserver_settle(obj, node, u32(done.task_id), done.result != 0);
            }
        }
    }
    const array_t<u32>& completed = trdevice_completed_tasks(device);
    for (u64 i = 0; i < array_size(completed); ++i) {
        cameraserver_settle(obj, node, array_get(completed, i), true);
    }
    const array_t<u32>& failed = trdevice_failed_tasks(device);
    for (u64 i = 0; i < array_size(failed); ++i) {
        cameraserver_settle(obj, node, array_get(failed, i), false);
    }
    trdevice_post_update(device, obj.manager);
}

void cameraserver_send_camera(cameraserver_t& obj, msgnode_t& node, trdevice_t& device, u32 flags,
                              u32 value_mask, u32 range_mask) {
    QM_ASSERT_AS((flags & CAMERAUPDATEFLAG_Metadata) == 0, "(flags & CAMERAUPDATEFLAG_Metadata) == 0");
    flags &= ~u32(CAMERAUPDATEFLAG_Metadata);
    if (!trdevice_is_valid(device) || !trdevice_is_available(device)) {
        return;
    }
    const camera_t& camera = trdevice_mtp(device).camera;
    send_event(obj, node, CAMMSG_CameraUpdated, [&](msgbuilder_t& builder) {
        return camera_write(camera, builder, flags, value_mask, range_mask);
    });
}

// ---- tasks and replies ----

void cameraserver_settle(cameraserver_t& obj, msgnode_t& node, u32 task_id, bool ok) {
    task_t<msg_t>* task = nullptr;
    u64 index = 0;
    if (task_id != 0 && obj.tasks.tasks.is_sorted && array_find(obj.tasks.tasks, task_id, &index)) {
        task = array_get(obj.tasks.tasks, index);
    }
    if (!task) {
        // A device task of another owner (id 0) or of a request already answered.
        if (task_id != 0) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "camera server: no request for finished task: %u", task_id);
        }
        return;
    }
    if (task_decr(task, !ok)) {
        cameraserver_reply(obj, node, task);
        tasktracker_discard(obj.tasks, task);
    }
}

void cameraserver_finish(cameraserver_t& obj, msgnode_t& node, task_t<msg_t>* task, bool ok) {
    if (task_decr(task, !ok)) {
        cameraserver_reply(obj, node, task);
        tasktracker_discard(obj.tasks, task);
    }
}

void cameraserver_reply(cameraserver_t& obj, msgnode_t& node, task_t<msg_t>* task) {
    QM_ASSERT_AS(task != nullptr, "task != nullptr");
    if (!task) {
        return;
    }
    const msg_t* request = task_obj(task);
    const bool result = task_result(task);
    // The name is looked up (under the name registry's lock) only for a line that is written.
    if (log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Camera))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "camera response: %s - %s",
                   msg_id_name(msg_id(request)).cstr, result ? "ok" : "failed");
    obj.replies_sent++;
    if (result) {
        msgbuilder_lock(obj.builder);
        msg_t* ack = nullptr;
        const bool sent = msgbuilder_begin(obj.builder, msg_id(request), MSGDATATYPE_Object) &&
                          msgbuilder_end(obj.builder, &ack) && ack && msgnode_send_ack(node, request, ack);
        msgbuilder_unlock(obj.builder);
        if (sent) {
            return;
        }
    }
    msgnode_send_nack(node, request, nullptr);
}

} // namespace qm
