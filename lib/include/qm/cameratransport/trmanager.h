#pragma once
// The transport manager: owns every transport device of one camera thread. On that thread it keeps
// the back ends open, detects devices as they come and go, opens and reopens them, retires the
// devices of a back end that is switched off, keeps the store of photo objects the cameras report,
// and hands work that blocks on a camera (a download, a latched capture) to pool threads: one pool
// of up to 4 "qm transport" threads per port (at most 16 pools; a 17th port shares pool 0) and up
// to 40 "qm latch" threads. A device handed to a pool thread is pinned in the TransportContext and
// unavailable until the thread's reply comes back to the manager node "trmanager".
// - trobject_t: a counted handle on one stored photo object: its device (a counted reference) and
//   the PTP object inside that device's PTP device, until the object is orphaned.
// Everything runs on the camera thread except the pool threads' own work.

#include "qm/cameratransport/trdevice.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

struct mtpobject_t;
struct trobjectimpl_t;

struct trobject_t {
    trobjectimpl_t* impl = nullptr;
};

struct trmanager_t;

// ---- photo objects ----

// A new object of the device (valid) in an empty handle; false when memory runs out.
bool trobject_create(trobject_t& obj, const trdevice_t& device, mtpobject_t* object);
// Set, not orphaned, with an object and a valid device.
bool trobject_is_valid(const trobject_t& obj);
mtpobject_t* trobject_object(const trobject_t& obj);
const string_t& trobject_key(const trobject_t& obj);
const trdevice_t& trobject_device(const trobject_t& obj);
// The object no longer points into its device.
void trobject_set_orphan(trobject_t& obj);
void trobject_copy(trobject_t& dst, const trobject_t& src);
void trobject_release(trobject_t& obj);

// ---- the manager ----

// Camera keys hash as views: a device is found by a key that is not a std::string (a catalogue
// row's text, say) without copying the key.
struct trkeyhash_t {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
using trdevicemap_t = std::unordered_map<std::string, trdevice_t, trkeyhash_t, std::equal_to<>>;
using trobjectmap_t = std::unordered_map<std::string, trobject_t>;

// Null when memory runs out. Installs the built-in back ends first (transport_install_builtin_backends).
trmanager_t* trmanager_create();
// The manager must be closed.
void trmanager_free(trmanager_t* obj);
// Opens the back ends and attaches the manager node to the calling thread (the camera thread).
void trmanager_open(trmanager_t* obj);
// Stops the pool threads (latches reset first, a running download finishes) and gives their devices
// back; the photos those downloads saved wait in their devices' changed photos until the devices
// are drained (trmanager_close). Once per opening: later calls do nothing.
void trmanager_stop_threads(trmanager_t* obj);
// Stops the pool threads (when trmanager_stop_threads has not) and closes every device, lost ones
// too: a camera-memory photo held after a failed save has its last try now. What the devices saved,
// released or gave up at their close waits in their changed photos until trmanager_close. Once per
// opening: later calls do nothing.
void trmanager_close_devices(trmanager_t* obj);
// Closes the devices (when trmanager_close_devices has not), drains and releases them, closes the
// back ends and detaches the manager node.
void trmanager_close(trmanager_t* obj);
// Once per camera-thread loop: back-end switch, back-end and transport flags, throttled detection
// (at once, then at most once per 2 seconds), and the close of one available lost device. The OR of
// the flags.
u32 trmanager_update(trmanager_t* obj);
// The keys the update reads that no input announces: a change of one must wake the camera thread
// while it sleeps (the caller watches them).
constexpr const char* TRMANAGER_WATCHED_KEYS[] = {"qmcamera.transport_backend", "qmcamera.num_test_devices"};
// Whether the camera thread may sleep until an input arrives: no device (open, lost, reopening or
// being retired), no back-end switch pending, and every open back end able to say what it waits on.
// Then `wait` holds the back ends' descriptors, bounded by their time-outs and the detection still
// due. False when the manager must be updated on the cycle.
bool trmanager_wait(trmanager_t* obj, trwait_t& wait);
// One detection pass; stops the throttle timer. It opens at most 16 new devices, those not yet tried
// before those that failed to open: while devices not yet tried are left, detection stays needed and
// the next update opens the next of them. False when a back end's detection failed.
bool trmanager_detect(trmanager_t* obj);

trdevicemap_t& trmanager_devices(trmanager_t* obj);
array_t<trdevice_t>& trmanager_pending_disconnect(trmanager_t* obj);
// Devices whose camera went (unplugged, or back on another path) and that are not closed yet: one
// still held by a pool thread waits for its job to end, the others are closed one per update.
const array_t<trdevice_t>& trmanager_lost_devices(trmanager_t* obj);
trobjectmap_t& trmanager_objects(trmanager_t* obj);
// Releases and empties the devices closed during the last update (after the owner reported them).
void trmanager_clear_pending_disconnect(trmanager_t* obj);
// Copies a counted reference out; false when the key is not stored.
bool trmanager_find_device(trmanager_t* obj, const string_t& key, trdevice_t& out);
bool trmanager_find_object(trmanager_t* obj, const string_t& key, trobject_t& out);
// Empties the store ("cleaning %zu photo objects from store") and asks every device to forget its
// objects when next idle.
void trmanager_clean_objects(trmanager_t* obj);
// Stores a new object of the device (a key already stored is left as it is).
void trmanager_add_object(trmanager_t* obj, const trdevice_t& device, mtpobject_t* object);
// Orphans, releases and forgets the stored objects of the device; keys not stored are skipped.
void trmanager_remove_objects(trmanager_t* obj, const trdevice_t& device);
// Hands an available device to its download or latch thread (the device becomes unavailable and
// pinned until the thread answers). False when the hand-over failed (the device is available again).
bool trmanager_dispatch_download(trmanager_t* obj, const trdevice_t& device);
bool trmanager_dispatch_latch(trmanager_t* obj, const trdevice_t& device, s32 latch_index);

} // namespace qm
