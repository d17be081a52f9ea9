#pragma once
// The cameras and photos a camera request selects, read from the request's fields: cameras by mode
// (None, Single, Group, Multiple, All) and key, photos by mode (None, Single, Multiple, All) and key.
// - CameraList keeps its devices in ascending order of trigger index (among equal indexes the device
//   added later comes first); PhotoList keeps its photos in selection order, each with its device.
// - Keys come from peers and API clients unchecked: a camera or photo named twice is listed once, at
//   its first occurrence.
// - Both hold counted references to the manager's records; they live for one request on the camera
//   thread.

#include "qm/cameratransport/trdevice.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/core/msg.h"

#include <unordered_set>
#include <vector>

namespace qm {

class CameraMetadataRecord;

// A counted reference to a transport device, released with the holder.
class DeviceRef {
public:
    DeviceRef() = default;
    explicit DeviceRef(const trdevice_t& device) { trdevice_copy(m_device, device); }
    DeviceRef(const DeviceRef& other) { trdevice_copy(m_device, other.m_device); }
    DeviceRef& operator=(const DeviceRef& other) {
        trdevice_copy(m_device, other.m_device);
        return *this;
    }
    // A move hands the reference over without counting it (ordering a thousand cameras by trigger
    // index moves their handles, nothing more).
    DeviceRef(DeviceRef&& other) noexcept { std::swap(m_device.impl, other.m_device.impl); }
    DeviceRef& operator=(DeviceRef&& other) noexcept {
        std::swap(m_device.impl, other.m_device.impl);
        return *this;
    }
    virtual ~DeviceRef() { trdevice_release(m_device); }

    // The handle (the reference stays with this holder).
    trdevice_t& get() const { return m_device; }

private:
    mutable trdevice_t m_device{};
};

// A counted reference to a stored photo object, released with the holder.
class ObjectRef {
public:
    ObjectRef() = default;
    explicit ObjectRef(const trobject_t& object) { trobject_copy(m_object, object); }
    ObjectRef(const ObjectRef& other) { trobject_copy(m_object, other.m_object); }
    ObjectRef& operator=(const ObjectRef& other) {
        trobject_copy(m_object, other.m_object);
        return *this;
    }
    virtual ~ObjectRef() { trobject_release(m_object); }

    const trobject_t& get() const { return m_object; }

private:
    trobject_t m_object{};
};

class CameraList {
public:
    explicit CameraList(trmanager_t* manager) : m_manager(manager) {}
    virtual ~CameraList() = default;

    // Reads CameraSelection (and CameraKey, CameraKeys or CameraGroup) from the request's root object.
    // Each device added takes its trigger index from its camera's catalogue metadata (-1 without).
    // With available_only, a device handed to a pool thread is left out. False for a missing or
    // unknown mode, an unknown Single key, or a device left out; the others are still selected.
    bool select(const msg_t* request, bool available_only);

    const std::vector<DeviceRef>& devices() const { return m_devices; }

private:
    bool selectUnordered(const msg_t* request, bool available_only);
    // Appends the device (once: unless already listed) with the trigger index of its metadata row
    // (null: none, -1).
    bool add(const trdevice_t& device, bool available_only, const s32* trigger_index, bool once);
    // Gives every listed available device the trigger index of its metadata row (-1 without one),
    // read in one query that copies no camera key.
    void loadTriggerIndexes();
    void orderByTriggerIndex();

    trmanager_t* m_manager;
    std::vector<DeviceRef> m_devices;
    // The devices listed by keys, to tell a key named again in constant time (a thousand keys).
    std::unordered_set<const trdeviceimpl_t*> m_listed;
};

struct photoentry_t {
    ObjectRef object;
    DeviceRef device;
};

class PhotoList {
public:
    explicit PhotoList(trmanager_t* manager) : m_manager(manager) {}
    virtual ~PhotoList() = default;

    // Reads PhotoSelection (and PhotoKey or PhotoKeys) from the request's root object. With
    // available_only, a photo whose device is handed to a pool thread is left out. False for a missing
    // or unknown mode, an unknown Single key, or a photo left out.
    bool select(const msg_t* request, bool available_only);

    const std::vector<photoentry_t>& photos() const { return m_photos; }

private:
    bool add(const trobject_t& object, bool available_only);

    trmanager_t* m_manager;
    std::vector<photoentry_t> m_photos;
    // The listed photos' objects, to tell a photo met again in constant time (tens of thousands).
    std::unordered_set<const mtpobject_t*> m_listed;
};

} // namespace qm
