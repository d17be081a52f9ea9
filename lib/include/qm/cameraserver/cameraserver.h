#pragma once
// The camera server: the loop of the camera thread "qm camera". It owns the transport manager, runs
// every device's cycle once per loop, publishes what changed (CameraUpdated, PhotoUpdated,
// LiveviewUpdated) to the subscribers of its message node, and answers the camera requests sent to
// that node: each request starts its action on every selected device and is answered exactly once,
// with an ack whose root object carries the request's id and no fields, or a nack, when every device
// has finished its part.
// - cameraserver_t belongs to the camera thread: made before the loop, freed after it; nothing in it
//   takes a lock. Device work may finish on the transport's pool threads; its results come back
//   only through each device's lists of finished tasks, read in the device update.
// - A zero-initialised server is not usable: call cameraserver_init.

#include "qm/cameratransport/trdevice.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/core/msg.h"
#include "qm/core/task.h"

#include <unordered_set>

namespace qm {

struct msgnode_t;

struct cameraserver_t {
    msgbuilder_t builder{};         // every event and reply, locked around each message
    tasktracker_t<msg_t> tasks{};   // requests still waiting for devices, by task id
    trmanager_t* manager = nullptr; // the transport manager
    int key_wake_fd = -1;           // readable once a watched key changed (an eventfd); -1: none
    u64 replies_sent = 0;           // requests answered when their task ended, so far
    u64 reply_yields = 0;           // times the idle thread gave the processor away after answering
    // The devices already updated in a round of device updates that the cycle's budget cut short
    // (CAMERASERVER_DEVICE_BUDGET_MS); empty between rounds.
    std::unordered_set<const void*> round_updated;
};

// ---- life cycle ----

// Makes the builder, the task tracker and the transport manager, and watches the manager's keys
// (TRMANAGER_WATCHED_KEYS) so a change wakes the sleeping thread. False when the manager or the
// watch cannot be made (the server must still be term'd).
bool cameraserver_init(cameraserver_t& obj);
// Frees what init made; tasks still tracked are reported and dropped without reply.
void cameraserver_term(cameraserver_t& obj);

// The loop's cycle: with any device or outstanding request the channel is served for up to this long
// between two cycles (the drivers' polls and live view are timed by it).
constexpr s64 CAMERASERVER_CYCLE_MS = 16;
// The devices' updates of one cycle (their polls, downloads started, events read) stop once they have
// taken this long, at least one device updated; the channel is then served, and the next cycle goes on
// with the devices not yet updated. So a request waits for about this much device work, however
// many cameras the node has.
constexpr s64 CAMERASERVER_DEVICE_BUDGET_MS = 16;

// The wait that ends one cycle of the loop.
struct camerawait_t {
    // False: the channel is served for up to CAMERASERVER_CYCLE_MS. True: the thread sleeps until
    // one of `inputs` is ready (the channel's and the watched keys' wake descriptors among them) or
    // the bound has passed.
    bool sleeps = false;
    trwait_t inputs{}; // bounded by the back ends' time-outs and the detection still due; -1: none
};

// A function the loop calls, on the camera thread, with the server and each wait it planned, just
// before waiting; it may narrow or widen the wait. For tests that watch the camera thread's sleep and
// its counts. Null removes it.
using camerawaithook_t = void (*)(const cameraserver_t& server, camerawait_t& wait);
void cameraserver_set_wait_hook(camerawaithook_t hook);

// The thread loop: names the node "cameraserver" and attaches it with the request handler, opens the
// manager, then each cycle runs the manager's update, every available device's update and that of
// every device that left the manager, ends the cycle, and waits as cameraserver_plan_wait says,
// serving the channel; until end-of-messages. Then closes the manager, drops the requests still
// waiting ("discarding %llu camera tasks") and detaches the node.
void cameraserver_run(cameraserver_t& obj, msgnode_t& node);
// The wait after a cycle, on the camera thread: a sleep on the channel's wake descriptor, the watched
// keys' wake descriptor and the back ends' inputs, while no request waits for a device and the
// manager may sleep (trmanager_wait); the cycle otherwise. Nothing wakes the thread on a timer of
// its own: with nothing plugged and nothing asked, it sleeps until something changes.
void cameraserver_plan_wait(cameraserver_t& obj, camerawait_t& out);

// ---- requests, updates and events (camera thread) ----

// The node's handler: serves one camera request (anything else is reported and nacked).
void cameraserver_handle_request(msgnode_t& node, const msg_t* msg, void* userctx);
// Runs one device's cycle and publishes its changes; settles the requests whose device work ended.
void cameraserver_update_device(cameraserver_t& obj, msgnode_t& node, trdevice_t& device);
// Sends one CameraUpdated event with the groups of `flags` (never Metadata) and the properties of the
// two masks. Dropped silently when it cannot be built.
void cameraserver_send_camera(cameraserver_t& obj, msgnode_t& node, trdevice_t& device, u32 flags,
                              u32 value_mask, u32 range_mask);
// Logs "camera response: %s - %s" and answers the task's request: an ack when its result is true
// (a nack when that cannot be built or sent), a nack otherwise.
void cameraserver_reply(cameraserver_t& obj, msgnode_t& node, task_t<msg_t>* task);

} // namespace qm
