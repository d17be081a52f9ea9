// The cameras and photos a camera request selects.

#include "cameraserver_internal.h"
#include "qm/camera/camerafields.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/schema/schema_context.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace qm {

// ---- the manager's containers ----

void cameraserver_list_devices(trmanager_t* manager, std::vector<DeviceRef>& out) {
    out.clear();
    for (const auto& [key, device] : trmanager_devices(manager)) {
        out.emplace_back(device);
    }
}

void cameraserver_list_removed(trmanager_t* manager, std::vector<DeviceRef>& out) {
    out.clear();
    const array_t<trdevice_t>& removed = trmanager_pending_disconnect(manager);
    for (u64 i = 0; i < array_size(removed); ++i) {
        out.emplace_back(array_get(removed, i));
    }
}

void cameraserver_list_objects(trmanager_t* manager, std::vector<ObjectRef>& out) {
    out.clear();
    for (const auto& [key, object] : trmanager_objects(manager)) {
        out.emplace_back(object);
    }
}

// ---- cameras ----

namespace {

// Catalogue values of every camera, read in one query and found by camera key: a selection of a
// thousand cameras asks the catalogue once, not once per camera. `Value` is the row the query gives
// beside each camera key.
template <typename Value> class ByCameraKey {
public:
    using Row = std::pair<String, Value>;
    explicit ByCameraKey(std::vector<Row> rows) : m_rows(std::move(rows)) {
        std::sort(m_rows.begin(), m_rows.end(), [](const Row& a, const Row& b) {
            return std::strcmp(string_cstr(a.first), string_cstr(b.first)) < 0;
        });
    }
    // The value of an available device's camera, or null without one (a device in a pool thread is
    // not read from here).
    const Value* find(const trdevice_t& device) const {
        return trdevice_is_available(device) ? find(trdevice_camera_key(device)) : nullptr;
    }
    // The camera's value, or null without one.
    const Value* find(const string_t& key) const {
        const auto at =
            std::lower_bound(m_rows.begin(), m_rows.end(), key, [](const Row& row, const string_t& k) {
                return std::strcmp(string_cstr(row.first), string_cstr(k)) < 0;
            });
        return at != m_rows.end() && string_eq(at->first, key) ? &at->second : nullptr;
    }

private:
    std::vector<Row> m_rows;
};

std::string_view key_view(const string_t& key) {
    return std::string_view(string_cstr(key), string_length(key));
}

// The trigger index of a metadata row, or null without a row.
const s32* row_trigger_index(const CameraMetadataRecord* row) {
    return row && row->id.isValid() ? &row->trigger_index : nullptr;
}

} // namespace

bool CameraList::add(const trdevice_t& device, bool available_only, const s32* trigger_index, bool once) {
    if (!trdevice_is_valid(device) || (available_only && !trdevice_is_available(device))) {
        return false;
    }
    // A key named twice selects its camera once: the action runs once per camera.
    if (once && !m_listed.insert(device.impl).second) {
        return true;
    }
    m_devices.emplace_back(device);
    if (trdevice_is_available(device)) {
        // The trigger index the user gave the camera; -1 (none) without a metadata record.
        trdevice_set_trigger_index(device, trigger_index ? *trigger_index : -1);
    }
    return true;
}

void CameraList::loadTriggerIndexes() {
    // The listed devices the query may change, sorted to be told from the manager's other devices.
    std::vector<const trdeviceimpl_t*> listed;
    listed.reserve(m_devices.size());
    for (const DeviceRef& device : m_devices) {
        if (trdevice_is_available(device.get())) {
            trdevice_set_trigger_index(device.get(), -1);
            listed.push_back(device.get().impl);
        }
    }
    // No camera to give an index to: the catalogue is not asked (a request to a server without
    // cameras is answered without a query).
    if (listed.empty()) {
        return;
    }
    std::sort(listed.begin(), listed.end());
    const trdevicemap_t& devices = trmanager_devices(m_manager);
    SchemaContext(true).visitCameraTriggerIndexes([&](std::string_view key, s32 index) {
        // The manager files a device under the key it had when opened: the row must name its key now.
        const auto found = devices.find(key);
        if (found != devices.end() && std::binary_search(listed.begin(), listed.end(), found->second.impl) &&
            key_view(trdevice_camera_key(found->second)) == key) {
            trdevice_set_trigger_index(found->second, index);
        }
    });
}

void CameraList::orderByTriggerIndex() {
    // Each camera goes before the first one whose trigger index is not smaller, as if inserted one
    // by one in the order added: by index, and among equal indexes the later-added first.
    std::reverse(m_devices.begin(), m_devices.end());
    std::stable_sort(m_devices.begin(), m_devices.end(), [](const DeviceRef& a, const DeviceRef& b) {
        return trdevice_trigger_index(a.get()) < trdevice_trigger_index(b.get());
    });
}

bool CameraList::select(const msg_t* request, bool available_only) {
    const bool ok = selectUnordered(request, available_only);
    orderByTriggerIndex();
    return ok;
}

bool CameraList::selectUnordered(const msg_t* request, bool available_only) {
    m_devices.clear();
    m_listed.clear();
    const msgdata_t* data = msg_data(request);
    String mode_text;
    if (!data || !msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraSelection, mode_text)) {
        return false;
    }
    QM_ASSERT_AS(m_manager != nullptr, "m_manager != nullptr");
    if (!m_manager) {
        return false;
    }
    bool ok = true;
    switch (CameraSelectionMode_from_string(mode_text)) {
    case CAMERASELECTION_None:
        return true;
    case CAMERASELECTION_Single: {
        String key;
        DeviceRef device;
        if (!msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraKey, key) ||
            !trmanager_find_device(m_manager, key, device.get())) {
            return false;
        }
        const CameraMetadataRecord metadata =
            SchemaContext(true).findCameraMetadataByCameraUuid(trdevice_camera_key(device.get()));
        return add(device.get(), available_only, row_trigger_index(&metadata), false);
    }
    case CAMERASELECTION_Group: {
        String group;
        if (!msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraGroup, group)) {
            return false;
        }
        std::vector<DeviceRef> devices;
        cameraserver_list_devices(m_manager, devices);
        const ByCameraKey<CameraMetadataRecord> metadata(SchemaContext(true).findCameraMetadataWithUuid());
        m_devices.reserve(devices.size());
        for (const DeviceRef& device : devices) {
            const CameraMetadataRecord* row = metadata.find(sortable_key(device.get()));
            if (row && row->id.isValid() && string_eq(row->group_name, group)) {
                ok = add(device.get(), available_only, row_trigger_index(row), false) && ok;
            }
        }
        return ok;
    }
    case CAMERASELECTION_Multiple: {
        stringarray_t keys{};
        if (!msgdata_find_astr_ref(data, nullptr, CAMFIELD_CameraKeys, keys)) {
            return false;
        }
        for (u64 i = 0; i < stringarray_size(keys); ++i) {
            DeviceRef device;
            if (trmanager_find_device(m_manager, stringarray_get(keys, i), device.get())) {
                ok = add(device.get(), available_only, nullptr, true) && ok;
            }
        }
        stringarray_term(keys);
        loadTriggerIndexes();
        return ok;
    }
    case CAMERASELECTION_All: {
        const trdevicemap_t& devices = trmanager_devices(m_manager);
        m_devices.reserve(devices.size());
        for (const auto& [key, device] : devices) {
            ok = add(device, available_only, nullptr, false) && ok;
        }
        loadTriggerIndexes();
        return ok;
    }
    default:
        return false;
    }
}

// ---- photos ----

bool PhotoList::add(const trobject_t& object, bool available_only) {
    if (!trobject_is_valid(object)) {
        return false;
    }
    const trdevice_t& device = trobject_device(object);
    if (!trdevice_is_valid(device) || (available_only && !trdevice_is_available(device))) {
        return false;
    }
    // A key named twice selects its photo once: the action runs once per photo.
    if (!m_listed.insert(trobject_object(object)).second) {
        return true;
    }
    m_photos.push_back(photoentry_t{ObjectRef(object), DeviceRef(device)});
    return true;
}

bool PhotoList::select(const msg_t* request, bool available_only) {
    m_photos.clear();
    m_listed.clear();
    const msgdata_t* data = msg_data(request);
    String mode_text;
    if (!data || !msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoSelection, mode_text)) {
        return false;
    }
    QM_ASSERT_AS(m_manager != nullptr, "m_manager != nullptr");
    if (!m_manager) {
        return false;
    }
    bool ok = true;
    switch (PhotoSelectionMode_from_string(mode_text)) {
    case PHOTOSELECTION_None:
        return true;
    case PHOTOSELECTION_Single: {
        String key;
        trobject_t object{};
        const bool found = msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoKey, key) &&
                           trmanager_find_object(m_manager, key, object);
        const bool ok = found && add(object, available_only);
        trobject_release(object);
        return ok;
    }
    case PHOTOSELECTION_Multiple: {
        stringarray_t keys{};
        if (!msgdata_find_astr_ref(data, nullptr, CAMFIELD_PhotoKeys, keys)) {
            return false;
        }
        for (u64 i = 0; i < stringarray_size(keys); ++i) {
            trobject_t object{};
            if (trmanager_find_object(m_manager, stringarray_get(keys, i), object)) {
                ok = add(object, available_only) && ok;
            }
            trobject_release(object);
        }
        stringarray_term(keys);
        return ok;
    }
    case PHOTOSELECTION_All: {
        std::vector<ObjectRef> objects;
        cameraserver_list_objects(m_manager, objects);
        for (const ObjectRef& object : objects) {
            ok = add(object.get(), available_only) && ok;
        }
        return ok;
    }
    default:
        return false;
    }
}

} // namespace qm
