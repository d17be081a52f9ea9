/*
 * Plays a PTP camera in memory for tests: storages, objects, properties, captures, events and a
 * record of transactions, behind the callbacks a transport calls. Commands, reads and writes all
 * go through transact, which applies latch, faults and data phase around execute, and execute
 * looks the code up in a table of handlers. Captures and events carry a due tick and nothing runs
 * in the background; processDue turns a due capture into objects and events when a query, an event
 * poll or a new capture asks. One mutex guards the state, and public methods call each other while
 * holding it, so it has to be recursive.
 */
#include "testcamera/testcamera.h"

#include "qm/cameratransport/transportcontext.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpbuffer.h"
#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qm::test {

using namespace ptp;

namespace {

// The same number has three meanings, depending on the parameter it arrives in: storage filter,
// object handle to delete, or parent filter.
constexpr u32 ALL_STORAGES = 0xFFFFFFFF;
constexpr u32 ALL_OBJECTS = 0xFFFFFFFF;
constexpr u32 ROOT_PARENT = 0xFFFFFFFF;

// A parameter that was not sent reads as 0, so handlers can read optional parameters without
// checking the count first.
u32 param(const TestCall& call, size_t index) {
    return index < call.params.size() ? call.params[index] : 0;
}

// The low 16 bits of a storage ID are its logical part, and 0 there means a slot without a medium:
// 0x00010000 gives false, 0x00010001 gives true.
bool has_media(u32 storage_id) {
    return (storage_id & 0xFFFF) != 0;
}

// The cast to u8 matters: std::toupper is undefined for the negative values a plain char can hold.
std::string upper(std::string text) {
    for (char& c : text)
        c = char(std::toupper(u8(c)));
    return text;
}

// The extension without its dot. A dot in a directory name does not count: "a.b/c" has its last
// dot at 1, before the slash at 3, and gives an empty text.
std::string extension_of(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return name.substr(dot + 1);
}

std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares without regard to case; an extension not listed here, or none at all, becomes
// FMT_Undefined.
u16 format_of_extension(const std::string& extension) {
    const std::string ext = upper(extension);
    if (ext == "JPG" || ext == "JPEG") return FMT_EXIF_JPEG;
    if (ext == "TIF" || ext == "TIFF") return FMT_TIFF;
    if (ext == "PNG") return FMT_PNG;
    if (ext == "MOV") return FMT_MOV;
    return FMT_Undefined;
}

// The PTP date form YYYYMMDDThhmmss in local time, 15 characters without a zone.
std::string local_ptp_datetime() {
    datetime_t now{};
    datetime_now(now);
    char text[32];
    std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    return text;
}

// One Data container holding the bytes, in the caller's buffer.
void deliver_container(mtpbuffer_t& data, const u8* bytes, u64 count, u16 code, u32 transaction_id) {
    // The old content goes first, then the payload is appended and the header is set last. A count
    // of 0 skips the append and leaves a container that is only a header.
    mtpbuffer_reset(data);
    if (count > 0) {
        u8* p = nullptr;
        // When the buffer cannot take the payload, the running test fails and the function returns
        // before a header is set.
        if (!mtpbuffer_lock_append(data, count, &p)) {
            ADD_FAILURE() << "no room for a data phase of " << count << " bytes";
            return;
        }
        std::memcpy(p, bytes, count);
        mtpbuffer_unlock_append(data, count);
    }
    mtpbuffer_set_header(data, MTPCONTAINER_Data, code, transaction_id);
}

} // namespace

// ---- objects and captures ----

TestObject test_object_bytes(Bytes bytes, const std::string& filename, u16 format) {
    // A format of 0 means "derive it from the file name's extension". The bytes sit behind a
    // shared pointer to const, so copies of the object share one payload.
    TestObject object;
    object.extension = extension_of(filename);
    object.info.filename = filename;
    object.info.format = format != 0 ? format : format_of_extension(object.extension);
    object.bytes = std::make_shared<const Bytes>(std::move(bytes));
    return object;
}

// An unreadable file fails the test but still yields an object with an empty payload, so the
// caller can carry on without a null pointer.
TestObject test_object_file(const std::string& path, u16 format) {
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) {
        ADD_FAILURE() << "the test camera cannot read " << path;
        return test_object_bytes({}, base_name(path), format);
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return test_object_bytes(std::move(bytes), base_name(path), format);
}

std::string test_camera_data(const std::string& name) {
    return std::string(QM_TEST_DATA) + "/testcamera/" + name;
}

// Clearing the file name makes processDue assign a numbered one when the capture comes due. The
// extension stays, so "capture.jpg" ends up as a name like IMG_0001.JPG.
TestCapture test_capture_file(const std::string& path, s64 delay_ms) {
    TestCapture capture;
    TestObject object = test_object_file(path);
    object.info.filename.clear();
    capture.objects.push_back(std::move(object));
    capture.delay_ms = delay_ms;
    return capture;
}

// ---- life cycle ----

TestCamera::TestCamera() {
    m_device_info.manufacturer = "Generic";
    m_device_info.model = "PTP Camera";
    m_device_info.device_version = "1.0";
    m_device_info.serial_number = "0001";
    m_standard_events = {EV_ObjectAdded,       EV_StoreAdded,        EV_StoreRemoved,
                         EV_DevicePropChanged, EV_DeviceInfoChanged, EV_CaptureComplete};
    // Fault delays pass in real time until setSleeper or useFakeClock replaces this.
    m_sleeper = [](s64 milliseconds) { time_sleep(milliseconds, TimeUnit::Milliseconds); };
    // The photo's bytes are read once for the process and shared (they are never changed).
    static const TestCapture default_capture = test_capture_file(test_camera_data("capture.jpg"));
    m_default_capture = default_capture;
    installStandardOperations();
}

TestCamera::~TestCamera() = default;

// The callbacks carry a plain pointer to this camera as their user value, so the camera must
// outlive whatever holds them.
TestCallbacks TestCamera::callbacks() {
    return TestCallbacks{testcamera_command,
                         testcamera_read,
                         testcamera_write,
                         testcamera_has_event,
                         testcamera_pop_event,
                         testcamera_engage_latch,
                         this};
}

// ---- device information ----

void TestCamera::setDeviceInfo(const TestDeviceInfo& info, bool notify) {
    std::lock_guard lock(m_mutex);
    m_device_info = info;
    // queueEvent locks m_mutex again on this thread; a mutex that is not recursive would deadlock
    // here.
    if (notify) queueEvent(EV_DeviceInfoChanged);
}

// Lists the test left unset are filled from what the camera really has, so an operation or event
// added later shows up by itself. A list the test did set is returned as given, and for operations
// and properties it also limits what is answered (see execute and listedProperty).
TestDeviceInfo TestCamera::deviceInfo() const {
    std::lock_guard lock(m_mutex);
    TestDeviceInfo info = m_device_info;
    if (!info.operations) {
        info.operations.emplace();
        for (const auto& [code, operation] : m_operations)
            info.operations->push_back(code);
    }
    if (!info.events) {
        info.events = m_standard_events;
        info.events->insert(info.events->end(), m_vendor_events.begin(), m_vendor_events.end());
    }
    if (!info.properties) info.properties = m_property_order;
    return info;
}

// ---- storages ----

void TestCamera::addStorage(const TestStorageInfo& storage, bool notify) {
    // An ID that exists already is replaced in place and its objects stay; the event is the same
    // in both cases.
    std::lock_guard lock(m_mutex);
    if (TestStorageInfo* existing = findStorage(storage.id)) {
        *existing = storage;
    } else {
        m_storages.push_back(storage);
    }
    if (notify) queueEvent(EV_StoreAdded, {storage.id});
}

// The objects of the storage go with it. One StoreRemoved event stands for them all, with no event
// per object.
bool TestCamera::removeStorage(u32 id, bool notify) {
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_storages.begin(), m_storages.end(), [id](const auto& s) { return s.id == id; });
    if (it == m_storages.end()) return false;
    m_storages.erase(it);
    std::erase_if(m_objects, [id](const auto& entry) { return entry.second.info.storage_id == id; });
    if (notify) queueEvent(EV_StoreRemoved, {id});
    return true;
}

std::vector<u32> TestCamera::storageIds() const {
    std::lock_guard lock(m_mutex);
    std::vector<u32> ids;
    for (const TestStorageInfo& s : m_storages)
        ids.push_back(s.id);
    return ids;
}

std::optional<TestStorageInfo> TestCamera::storage(u32 id) const {
    std::lock_guard lock(m_mutex);
    // Captures that are due must land first, or the free space reported would still lack their
    // objects.
    catchUp();
    for (const TestStorageInfo& s : m_storages) {
        if (s.id == id) return s;
    }
    return std::nullopt;
}

// The pointer leads into m_storages, so it is good only until a storage is added or removed, and
// the caller must hold the lock.
TestStorageInfo* TestCamera::findStorage(u32 id) {
    for (TestStorageInfo& s : m_storages) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// Skips slots without a medium; 0 means that no storage has one.
u32 TestCamera::firstStorageId() const {
    for (const TestStorageInfo& s : m_storages) {
        if (has_media(s.id)) return s.id;
    }
    return 0;
}

// ---- objects ----

u32 TestCamera::addObject(TestObject object, bool notify) {
    std::lock_guard lock(m_mutex);
    // The handle can differ from the one in the object passed in, so callers should use the
    // returned one.
    const u32 handle = insertObject(std::move(object));
    if (notify) queueEvent(EV_ObjectAdded, {handle});
    return handle;
}

u32 TestCamera::insertObject(TestObject object) {
    // Handle 0 or one already in use is replaced by the next free handle. With m_next_handle at 2
    // and handles 2 and 3 taken, the object gets 4 and m_next_handle becomes 5.
    if (object.handle == 0 || m_objects.count(object.handle) != 0) {
        while (m_objects.count(m_next_handle) != 0)
            ++m_next_handle;
        object.handle = m_next_handle++;
    }
    if (object.info.storage_id == 0) object.info.storage_id = firstStorageId();
    const u64 size = object.bytes ? object.bytes->size() : 0;
    // The size field has 32 bits, so larger objects report 0xFFFFFFFF instead of a wrapped size.
    object.info.num_bytes = u32(std::min<u64>(size, 0xFFFFFFFF));
    if (TestStorageInfo* s = findStorage(object.info.storage_id)) {
        // Taking at most what is free keeps the unsigned subtraction from wrapping: 100 bytes free
        // and an object of 250 leaves 0.
        s->free_bytes -= std::min(s->free_bytes, size);
        // 0xFFFFFFFF means the storage does not count free images, so it must not be counted down.
        if (s->free_images != 0xFFFFFFFF && s->free_images > 0) --s->free_images;
    }
    const u32 handle = object.handle;
    m_objects[handle] = std::move(object);
    return handle;
}

// The counterpart of the bookkeeping in insertObject; the caller erases the object itself. The sum
// is capped at the capacity because insertObject may have taken less than the object's full size,
// so adding that size back could overshoot.
void TestCamera::releaseObjectSpace(const TestObject& object) {
    if (TestStorageInfo* s = findStorage(object.info.storage_id)) {
        const u64 size = object.bytes ? object.bytes->size() : 0;
        s->free_bytes = std::min(s->max_capacity, s->free_bytes + size);
        if (s->free_images != 0xFFFFFFFF) ++s->free_images;
    }
}

// Without an ID of its own, an object gets one made from its handle, which stays the same from
// call to call: handle 0x0102 gives bytes 02 01 00 00, then zeros, with 5A as the sixteenth. An
// unknown handle gives no bytes.
Bytes TestCamera::objectPuoid(u32 handle) const {
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(handle);
    if (it == m_objects.end()) return {};
    if (!it->second.puoid.empty()) return it->second.puoid;
    Bytes id(16, 0);
    for (int i = 0; i < 4; ++i)
        id[i] = u8(handle >> (8 * i));
    id[15] = 0x5A;
    return id;
}

// Calling this is what adds the two object property operations to the table; before that they are
// answered as not supported unless a test added them itself.
void TestCamera::setObjectProperties(std::vector<u16> codes) {
    std::lock_guard lock(m_mutex);
    m_object_properties = std::move(codes);
    // Wraps a member function as a table handler. The camera comes in with each call and is not
    // captured.
    auto member = [](u16 (TestCamera::*op)(TestCall&)) {
        return [op](TestCamera& camera, TestCall& call) { return (camera.*op)(call); };
    };
    m_operations[OP_GetObjectPropsSupported] = {TestDirection::DataIn,
                                                member(&TestCamera::opGetObjectPropsSupported)};
    m_operations[OP_GetObjectPropValue] = {TestDirection::DataIn, member(&TestCamera::opGetObjectPropValue)};
}

u16 TestCamera::opGetObjectPropsSupported(TestCall& call) {
    put_u16_array(call.data_in, m_object_properties);
    return RC_OK;
}

u16 TestCamera::opGetObjectPropValue(TestCall& call) {
    const u32 handle = param(call, 0);
    if (m_objects.find(handle) == m_objects.end()) return RC_InvalidObjectHandle;
    const u16 code = u16(param(call, 1));
    // The persistent ID is the one property with a value here. Other codes may be listed in
    // m_object_properties, but asking for their value is refused.
    if (code != OBJPROP_PersistentUniqueObjectId ||
        std::find(m_object_properties.begin(), m_object_properties.end(), code) ==
            m_object_properties.end()) {
        return RC_ObjectPropNotSupported;
    }
    const Bytes id = objectPuoid(handle);
    call.data_in.insert(call.data_in.end(), id.begin(), id.end());
    return RC_OK;
}

// Gives the space back but queues no event; a test that wants one queues it itself.
bool TestCamera::removeObject(u32 handle) {
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(handle);
    if (it == m_objects.end()) return false;
    releaseObjectSpace(it->second);
    m_objects.erase(it);
    return true;
}

// Returns a copy that stays usable after the object is deleted, as the payload is shared.
std::optional<TestObject> TestCamera::object(u32 handle) const {
    std::lock_guard lock(m_mutex);
    catchUp();
    auto it = m_objects.find(handle);
    if (it == m_objects.end()) return std::nullopt;
    return it->second;
}

std::vector<u32> TestCamera::objectHandles() const {
    std::lock_guard lock(m_mutex);
    catchUp();
    std::vector<u32> handles;
    for (const auto& [handle, object] : m_objects)
        handles.push_back(handle);
    return handles;
}

// ---- properties ----

void TestCamera::addProperty(const TestPropDesc& desc) {
    std::lock_guard lock(m_mutex);
    // The order in which properties were first added is the order DeviceInfo lists them. Adding a
    // code again replaces its description but keeps its place and its ignore_writes setting.
    if (!m_properties.count(desc.code)) m_property_order.push_back(desc.code);
    m_properties[desc.code].desc = desc;
}

// Changes the value from the camera's side, so read-only state, allowed values and ignore_writes
// are not looked at; only the type must match. With notify the event goes out even if the value
// stays the same, unlike in opSetDevicePropValue.
bool TestCamera::setPropertyValue(u16 code, const TestValue& value, bool notify) {
    std::lock_guard lock(m_mutex);
    auto it = m_properties.find(code);
    if (it == m_properties.end()) return false;
    if (value.type != it->second.desc.type) {
        ADD_FAILURE() << "property " << code << " is of type " << it->second.desc.type << ", not "
                      << test_value_text(value);
        return false;
    }
    it->second.desc.current = value;
    if (notify) queueEvent(EV_DevicePropChanged, {code});
    return true;
}

std::optional<TestPropDesc> TestCamera::property(u16 code) const {
    std::lock_guard lock(m_mutex);
    auto it = m_properties.find(code);
    if (it == m_properties.end()) return std::nullopt;
    return it->second.desc;
}

void TestCamera::ignorePropertyWrites(u16 code, bool ignore) {
    std::lock_guard lock(m_mutex);
    auto it = m_properties.find(code);
    if (it == m_properties.end()) {
        ADD_FAILURE() << "the test camera has no property " << code;
        return;
    }
    it->second.ignore_writes = ignore;
}

void TestCamera::setPropertyChangeEvents(bool on) {
    std::lock_guard lock(m_mutex);
    // Concerns values set by the host through opSetDevicePropValue; setPropertyValue has its own
    // notify argument.
    m_property_change_events = on;
}

// ---- captures ----

void TestCamera::queueCapture(TestCapture capture) {
    std::lock_guard lock(m_mutex);
    // Queued captures are used once each, in order; when none is left, startCapture falls back to
    // the default capture.
    m_captures.push_back(std::move(capture));
}

void TestCamera::setDefaultCapture(TestCapture capture) {
    std::lock_guard lock(m_mutex);
    m_default_capture = std::move(capture);
}

// Checks the request in a fixed order, then books one capture with a due tick. The objects appear
// only when processDue finds that tick reached.
u16 TestCamera::startCapture(u32 storage_id, u32 transaction_id) {
    std::lock_guard lock(m_mutex);
    // Finishes a capture that is already due, which would otherwise make the camera answer busy.
    processDue();
    if (!m_pending_captures.empty()) return RC_DeviceBusy;
    if (storage_id == 0) storage_id = firstStorageId();
    TestStorageInfo* target = findStorage(storage_id);
    // Still 0 here means no storage has a medium. This must come before the null check, which
    // would answer with an invalid ID instead.
    if (storage_id == 0) return RC_StoreNotAvailable;
    if (target == nullptr) return RC_InvalidStorageID;
    if (!has_media(storage_id)) return RC_StoreNotAvailable;
    if (target->access != ACCESS_ReadWrite) return RC_StoreReadOnly;
    // A reference to the entry in the queue, so the copy into pending.capture must happen before
    // pop_front below.
    const TestCapture& next = m_captures.empty() ? m_default_capture : m_captures.front();
    u64 bytes = 0;
    for (const TestObject& object : next.objects)
        bytes += object.bytes ? object.bytes->size() : 0;
    // The capture must fit as a whole: objects of 3000 and 5000 bytes need 8000 bytes free. The
    // space is only taken later, by insertObject.
    if (bytes > target->free_bytes || target->free_images == 0) return RC_StoreFull;
    PendingCapture pending;
    pending.due = time_ticks() + time_to_ticks(next.delay_ms, TimeUnit::Milliseconds);
    pending.storage_id = storage_id;
    pending.transaction_id = transaction_id;
    pending.capture = next;
    if (!m_captures.empty()) m_captures.pop_front();
    m_pending_captures.push_back(std::move(pending));
    // With a delay of 0 the objects and their events exist before the response goes out.
    processDue();
    return RC_OK;
}

bool TestCamera::capturePending() const {
    std::lock_guard lock(m_mutex);
    catchUp();
    return !m_pending_captures.empty();
}

// ---- events ----

void TestCamera::queueEvent(u16 code, std::vector<u32> params, s64 delay_ms) {
    std::lock_guard lock(m_mutex);
    queueEventAt(time_ticks() + time_to_ticks(delay_ms, TimeUnit::Milliseconds),
                 TestEvent{code, std::move(params)});
}

// Keeps m_events sorted by due tick, which is why the readers need to look only at the front.
void TestCamera::queueEventAt(u64 due, TestEvent event) {
    // After every event due at the same time or earlier: events go out in the order they happen.
    auto at = std::upper_bound(m_events.begin(), m_events.end(), due,
                               [](u64 d, const QueuedEvent& queued) { return d < queued.due; });
    m_events.insert(at, QueuedEvent{due, std::move(event)});
}

// The caller must hold the lock. Time is read once, so all captures are judged against the same
// tick.
void TestCamera::processDue() {
    const u64 now = time_ticks();
    while (!m_pending_captures.empty() && m_pending_captures.front().due <= now) {
        // Moved out and erased before its objects are inserted, so a capture is never processed
        // twice.
        PendingCapture pending = std::move(m_pending_captures.front());
        m_pending_captures.erase(m_pending_captures.begin());
        for (TestObject object : pending.capture.objects) {
            object.info.storage_id = pending.storage_id;
            if (object.info.filename.empty()) {
                char name[32];
                // The counter goes up first and wraps within four digits: the first unnamed object
                // is IMG_0001, the 10000th is IMG_0000.
                std::snprintf(name, sizeof(name), "IMG_%04u", ++m_capture_counter % 10000);
                object.info.filename = name;
                if (!object.extension.empty()) object.info.filename += "." + upper(object.extension);
            }
            if (object.info.capture_date.empty()) object.info.capture_date = local_ptp_datetime();
            const u32 handle = insertObject(std::move(object));
            // The event is due when the capture was, not when someone looked. A capture due at
            // tick 100 but processed at 150 still goes ahead of an event due at 120.
            queueEventAt(pending.due, TestEvent{pending.capture.object_event, {handle}});
        }
        // Queued after the object events with the same due tick, so it follows them. Its parameter
        // is the transaction that started the capture, which lets the host match the two.
        if (pending.capture.complete_event) {
            queueEventAt(pending.due, TestEvent{pending.capture.complete_code, {pending.transaction_id}});
        }
    }
}

// The caller must hold the lock, and the camera itself must not be a const object, or changing it
// through the cast would be undefined.
void TestCamera::catchUp() const {
    // Queries see the captures that came due, as the camera's own answers do.
    const_cast<TestCamera*>(this)->processDue();
}

void TestCamera::deliver(const TestEvent& event) {
    auto it = m_event_handlers.find(event.code);
    if (it == m_event_handlers.end() || !it->second) return;
    // Runs a copy, because the handler may call addEvent for its own code and replace the stored
    // function while it is running. The lock is held during the call.
    TestEventHandler handler = it->second;
    handler(*this, event);
}

// Takes all due events at once. Unlike hasEvent it does not look at m_event_channel, so events can
// still be fetched this way while the channel is off.
std::vector<TestEvent> TestCamera::takeEvents() {
    std::lock_guard lock(m_mutex);
    std::vector<TestEvent> taken;
    if (!m_connected) return taken;
    processDue();
    const u64 now = time_ticks();
    while (!m_events.empty() && m_events.front().due <= now) {
        taken.push_back(std::move(m_events.front().event));
        // Removed before delivery, as the handler may queue events or disconnect, both of which
        // change m_events. An event it queues is taken in this same loop if its due tick is not
        // past now.
        m_events.pop_front();
        deliver(taken.back());
    }
    return taken;
}

size_t TestCamera::numQueuedEvents() const {
    std::lock_guard lock(m_mutex);
    catchUp();
    // Counts events whose time has not come yet as well.
    return m_events.size();
}

void TestCamera::setEventChannel(bool on) {
    std::lock_guard lock(m_mutex);
    // Turning the channel off hides events from hasEvent and popEvent but keeps them in the queue.
    m_event_channel = on;
}

// ---- vendor operations and events ----

void TestCamera::addOperation(u16 code, TestDirection direction, TestOperationHandler handler) {
    std::lock_guard lock(m_mutex);
    // Replaces a handler already in place for the code, standard ones included.
    m_operations[code] = Operation{direction, std::move(handler)};
}

// Together with restoreOperation this lets a test swap a handler for a while. No value means the
// code was not in the table, and restoreOperation then erases it again.
std::optional<TestOperation> TestCamera::operation(u16 code) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_operations.find(code);
    if (it == m_operations.end()) return std::nullopt;
    return TestOperation{it->second.direction, it->second.handler};
}

void TestCamera::restoreOperation(u16 code, const std::optional<TestOperation>& operation) {
    std::lock_guard lock(m_mutex);
    if (operation)
        m_operations[code] = Operation{operation->direction, operation->handler};
    else
        m_operations.erase(code);
}

void TestCamera::addEvent(u16 code, TestEventHandler on_delivered) {
    std::lock_guard lock(m_mutex);
    const bool known =
        std::find(m_standard_events.begin(), m_standard_events.end(), code) != m_standard_events.end() ||
        std::find(m_vendor_events.begin(), m_vendor_events.end(), code) != m_vendor_events.end();
    // A code is listed once, and a standard event is not listed again; adding one just sets its
    // handler. An empty handler is allowed, and deliver skips it.
    if (!known) m_vendor_events.push_back(code);
    m_event_handlers[code] = std::move(on_delivered);
}

// ---- faults and connection ----

void TestCamera::addFault(const TestFault& fault) {
    std::lock_guard lock(m_mutex);
    // Order counts: of several faults ready for the same call, the one added first applies.
    m_faults.push_back(fault);
}

void TestCamera::clearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

// Drops what was under way: session, queued events, pending captures and the latch. Objects,
// properties, faults and the transaction record stay.
void TestCamera::disconnect() {
    std::lock_guard lock(m_mutex);
    m_connected = false;
    m_session_open = false;
    m_events.clear();
    m_pending_captures.clear();
    m_latch = -1;
}

// Comes back with the session already open and the next transaction ID at 1, so a test can go on
// without OpenSession.
void TestCamera::reconnect() {
    std::lock_guard lock(m_mutex);
    m_connected = true;
    m_session_open = true;
    m_last_transaction_id = 0;
}

bool TestCamera::isConnected() const {
    std::lock_guard lock(m_mutex);
    return m_connected;
}

bool TestCamera::isSessionOpen() const {
    std::lock_guard lock(m_mutex);
    return m_session_open;
}

void TestCamera::setSessionOpen(bool open) {
    std::lock_guard lock(m_mutex);
    // Numbering restarts only when a closed session opens; setting an open one to open again keeps
    // the count.
    if (open && !m_session_open) m_last_transaction_id = 0;
    m_session_open = open;
}

// ---- time ----

void TestCamera::setSleeper(std::function<void(s64 milliseconds)> sleeper) {
    std::lock_guard lock(m_mutex);
    m_sleeper = std::move(sleeper);
}

void TestCamera::useFakeClock(FakeClock& clock) {
    // The clock is captured by reference and must live as long as this sleeper is in use. Delays
    // then advance the clock without waiting.
    setSleeper([&clock](s64 milliseconds) { clock.advance(milliseconds, TimeUnit::Milliseconds); });
}

// ---- record ----

std::vector<TestTransaction> TestCamera::transactions() const {
    std::lock_guard lock(m_mutex);
    return m_transactions;
}

void TestCamera::clearTransactions() {
    std::lock_guard lock(m_mutex);
    m_transactions.clear();
}

// Lets another thread see that a transaction has reached its latch; it can get the lock because
// transact gives it up while waiting.
size_t TestCamera::numLatchWaits() const {
    std::lock_guard lock(m_mutex);
    return m_latch_waiting;
}

// Counts each recorded transaction with this code, including those a fault failed or the camera
// refused.
size_t TestCamera::count(u16 code) const {
    std::lock_guard lock(m_mutex);
    return size_t(std::count_if(m_transactions.begin(), m_transactions.end(),
                                [code](const TestTransaction& t) { return t.code == code; }));
}

// ---- the transport operations ----

u16 TestCamera::command(u8 protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                        u32& transaction_id) {
    return transact(TestDirection::None, protocol, code, params, response, transaction_id, nullptr);
}

u16 TestCamera::read(u8 protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                     u32& transaction_id, mtpbuffer_t& data) {
    return transact(TestDirection::DataIn, protocol, code, params, response, transaction_id, &data);
}

u16 TestCamera::write(u8 protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                      u32& transaction_id, mtpbuffer_t& data) {
    return transact(TestDirection::DataOut, protocol, code, params, response, transaction_id, &data);
}

bool TestCamera::hasEvent() {
    std::lock_guard lock(m_mutex);
    if (!m_connected || !m_event_channel) return false;
    processDue();
    // An event whose due tick is still ahead does not count as there yet.
    return !m_events.empty() && m_events.front().due <= time_ticks();
}

bool TestCamera::popEvent(mtpdeviceevent_t& event) {
    std::lock_guard lock(m_mutex);
    if (!hasEvent()) return false;
    const TestEvent taken = std::move(m_events.front().event);
    m_events.pop_front();
    event.code = taken.code;
    // The device event holds a single parameter, so {7, 9} arrives as 7; the handler called below
    // still gets the full list.
    event.param = taken.params.empty() ? 0 : taken.params.front();
    deliver(taken);
    return true;
}

// Holds for the next transaction only, since transact clears it, and is ignored while
// disconnected.
void TestCamera::engageLatch(s32 latch_index) {
    std::lock_guard lock(m_mutex);
    if (m_connected) m_latch = latch_index;
}

// IDs run from 1 to 0xFFFFFFFE and then start at 1 again, as PTP reserves 0 and 0xFFFFFFFF. A last
// ID of 0 stands for a fresh session.
u32 TestCamera::nextTransactionId() {
    m_last_transaction_id =
        (m_last_transaction_id == 0 || m_last_transaction_id >= 0xFFFFFFFE) ? 1 : m_last_transaction_id + 1;
    return m_last_transaction_id;
}

// Steps in order: record the request, check the connection, wait at the latch, choose a fault,
// delay, disconnect or fail, and only then execute and deliver the data. A fault with a response
// or a disconnect therefore ends the call before the normal execution.
u16 TestCamera::transact(TestDirection kind, u8 protocol, u16 code, const mtpparams_t& params,
                         mtpparams_t& response, u32& transaction_id, mtpbuffer_t* data) {
    std::unique_lock lock(m_mutex);
    TestTransaction record;
    record.kind = kind;
    record.protocol = protocol;
    record.code = code;
    const u32 num_params = std::min<u32>(params.count, 8);
    record.params.assign(params.values, params.values + num_params);
    // The payload is copied into the record, and the handler later works on that copy instead of
    // the caller's buffer.
    if (kind == TestDirection::DataOut && data != nullptr && mtpbuffer_payload_size(*data) > 0) {
        const u8* payload = mtpbuffer_ptr(*data);
        record.data_out.assign(payload, payload + mtpbuffer_payload_size(*data));
    }
    // Nothing has arrived of a data-in phase until the camera sends it.
    if (kind == TestDirection::DataIn && data != nullptr) mtpbuffer_reset(*data);

    // Each way out passes through here, so failed transactions are recorded too. The response is
    // cleared first, and its parameters stay empty unless the operation ran.
    auto finish = [&](u16 code_sent) {
        record.response = code_sent;
        response = mtpparams_t{};
        response.count = u32(std::min<size_t>(record.response_params.size(), 8));
        std::copy_n(record.response_params.begin(), response.count, response.values);
        transaction_id = record.transaction_id;
        m_transactions.push_back(record);
        return code_sent;
    };

    if (!m_connected) return finish(RC_GeneralError);
    // OpenSession carries ID 0 because no session numbers it yet.
    record.transaction_id = code == OP_OpenSession ? 0 : nextTransactionId();

    // A trigger latch holds the command container (or a write's data container); a data-in
    // operation drops it.
    const s32 latch = m_latch;
    // Cleared before the wait, so one latch never holds a second transaction.
    m_latch = -1;
    if (latch >= 0 && kind != TestDirection::DataIn) {
        record.latch = latch;
        ++m_latch_waiting;
        // The lock is given up so that other threads can disconnect or query the camera meanwhile,
        // which is why the connection is checked again afterwards. This frees the mutex only if
        // the thread holds it once, so handlers, which run under the lock, should not start
        // transactions.
        lock.unlock();
        const bool released = TransportContext().waitLatch(latch);
        lock.lock();
        --m_latch_waiting;
        if (!m_connected) return finish(RC_GeneralError);
        // A latch that ends without being released cancels a command; a write goes on and is
        // executed.
        if (!released && kind == TestDirection::None) return finish(RC_TriggerLatchCancelled);
    }

    std::optional<TestFault> fault;
    // Picks at most one fault, but counts down `after` in all that match. With after 2 and times
    // 1, two matching calls pass, the third gets the fault, and the entry is gone. An operation of
    // 0 matches every code, and a negative times never runs out.
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        if (it->operation != 0 && it->operation != code) {
            ++it;
        } else if (it->after > 0) {
            --it->after;
            ++it;
        } else if (fault || it->times == 0) {
            it = it->times == 0 ? m_faults.erase(it) : it + 1;
        } else {
            // Copied out before the next line may erase the entry.
            fault = *it;
            it = (it->times > 0 && --it->times == 0) ? m_faults.erase(it) : it + 1;
        }
    }

    if (fault && fault->delay_ms > 0) {
        // Copied under the lock, since setSleeper may replace it while the lock is released for
        // the delay.
        const std::function<void(s64)> sleeper = m_sleeper;
        lock.unlock();
        sleeper(fault->delay_ms);
        lock.lock();
        if (!m_connected) return finish(RC_GeneralError);
    }

    if (fault && fault->disconnect) {
        // The camera vanishes in this transaction; of a data-in phase, what was asked for arrives.
        if (kind == TestDirection::DataIn && data != nullptr && fault->data == TestDataPhase::Short) {
            TestCall call{code, record.params, record.transaction_id, {}, {}, {}};
            // The operation really runs here, with its effects, though the host sees only an error
            // and at most data_bytes of the data. If the handler fails, nothing arrives.
            if (execute(kind, call) == RC_OK) {
                const u64 n = std::min<u64>(fault->data_bytes, call.data_in.size());
                deliver_container(*data, call.data_in.data(), n, code, record.transaction_id);
                record.data_in_bytes = n;
            }
        }
        // Comes after execute because it closes the session, and with that most operations would
        // be refused.
        disconnect();
        return finish(RC_GeneralError);
    }
    // The camera's state is untouched in this case: neither the watcher nor the handler is called.
    if (fault && fault->response != 0) return finish(fault->response);

    TestCall call{code, record.params, record.transaction_id, record.data_out, {}, {}};
    // Sees the call just before it is executed, and so also calls that execute then refuses.
    if (m_watcher) m_watcher(*this, call);
    const u16 code_sent = execute(kind, call);
    // These are the three codes execute answers by itself without running a handler, so the flag
    // goes by the response code.
    record.executed = code_sent != RC_OperationNotSupported && code_sent != RC_IncompleteTransfer &&
                      code_sent != RC_SessionNotOpen;
    record.response_params = call.response_params;

    // Data is delivered only with RC_OK. A fault that gets this far changes just the data phase,
    // and the response stays RC_OK: Short with data_bytes 10 gives 10 of 500 bytes.
    if (kind == TestDirection::DataIn && data != nullptr && code_sent == RC_OK) {
        const TestDataPhase phase = fault ? fault->data : TestDataPhase::Full;
        u64 n = call.data_in.size();
        if (phase == TestDataPhase::Short) n = std::min<u64>(fault->data_bytes, n);
        if (phase == TestDataPhase::Empty) n = 0;
        // Missing leaves the caller with a freed buffer, whereas Empty still delivers a container
        // with a header and no payload.
        if (phase == TestDataPhase::Missing) {
            mtpbuffer_free(*data);
            n = 0;
        } else {
            deliver_container(*data, call.data_in.data(), n, code, record.transaction_id);
        }
        record.data_in_bytes = n;
    }
    if (kind == TestDirection::DataOut && data != nullptr) {
        // The caller's buffer gets the header it would have been sent with, including the
        // transaction ID chosen here, whatever the response was.
        mtpbuffer_set_header(*data, MTPCONTAINER_Data, code, record.transaction_id);
    }
    return finish(code_sent);
}

void TestCamera::watchCalls(TestCallWatcher watcher) {
    std::lock_guard lock(m_mutex);
    // An empty function switches watching off.
    m_watcher = std::move(watcher);
}

std::optional<TestDirection> TestCamera::operationDirection(u16 code) const {
    std::lock_guard lock(m_mutex);
    auto it = m_operations.find(code);
    if (it == m_operations.end()) return std::nullopt;
    return it->second.direction;
}

// The order of checks decides the answer: an unknown or unlisted operation is refused as not
// supported even when the session is closed. The caller must hold the lock.
u16 TestCamera::execute(TestDirection kind, TestCall& call) {
    auto it = m_operations.find(call.code);
    if (it == m_operations.end()) return RC_OperationNotSupported;
    // A camera answers only the operations its DeviceInfo lists (when a test chose that list);
    // GetDeviceInfo and OpenSession are always there.
    if (m_device_info.operations && call.code != OP_GetDeviceInfo && call.code != OP_OpenSession &&
        std::find(m_device_info.operations->begin(), m_device_info.operations->end(), call.code) ==
            m_device_info.operations->end()) {
        return RC_OperationNotSupported;
    }
    if (!m_session_open && call.code != OP_GetDeviceInfo && call.code != OP_OpenSession) {
        return RC_SessionNotOpen;
    }
    // A phase the operation does not have: the container that arrives is of the wrong type.
    if (it->second.direction != kind) return RC_IncompleteTransfer;
    // A copy, because a handler may replace or erase its own table entry while it runs.
    const TestOperationHandler handler = it->second.handler;
    return handler(*this, call);
}

// ---- standard operations ----

void TestCamera::installStandardOperations() {
    using D = TestDirection;
    auto member = [](u16 (TestCamera::*op)(TestCall&)) {
        return [op](TestCamera& camera, TestCall& call) { return (camera.*op)(call); };
    };
    // Encoded anew for each request, so changes made since the last one are seen.
    m_operations[OP_GetDeviceInfo] = {D::DataIn, [](TestCamera& camera, TestCall& call) {
                                          call.data_in = encode_deviceinfo(camera.deviceInfo());
                                          return u16(RC_OK);
                                      }};
    m_operations[OP_OpenSession] = {D::None, member(&TestCamera::opOpenSession)};
    m_operations[OP_CloseSession] = {D::None, member(&TestCamera::opCloseSession)};
    m_operations[OP_GetStorageIDs] = {D::DataIn, member(&TestCamera::opGetStorageIDs)};
    m_operations[OP_GetStorageInfo] = {D::DataIn, member(&TestCamera::opGetStorageInfo)};
    m_operations[OP_GetObjectHandles] = {D::DataIn, member(&TestCamera::opGetObjectHandles)};
    m_operations[OP_GetObjectInfo] = {D::DataIn, member(&TestCamera::opGetObjectInfo)};
    m_operations[OP_GetObject] = {D::DataIn, member(&TestCamera::opGetObject)};
    m_operations[OP_GetPartialObject] = {D::DataIn, member(&TestCamera::opGetPartialObject)};
    m_operations[OP_DeleteObject] = {D::None, member(&TestCamera::opDeleteObject)};
    m_operations[OP_InitiateCapture] = {D::None, member(&TestCamera::opInitiateCapture)};
    m_operations[OP_FormatStore] = {D::None, member(&TestCamera::opFormatStore)};
    m_operations[OP_GetDevicePropDesc] = {D::DataIn, member(&TestCamera::opGetDevicePropDesc)};
    m_operations[OP_GetDevicePropValue] = {D::DataIn, member(&TestCamera::opGetDevicePropValue)};
    m_operations[OP_SetDevicePropValue] = {D::DataOut, member(&TestCamera::opSetDevicePropValue)};
}

u16 TestCamera::opOpenSession(TestCall& call) {
    // Session ID 0 is reserved in PTP, and a missing parameter reads as 0 and is refused as well.
    if (param(call, 0) == 0) return RC_InvalidParameter;
    if (m_session_open) {
        // The ID of the open session is not stored, so the response repeats the one just asked
        // for.
        call.response_params = {param(call, 0)};
        return RC_SessionAlreadyOpen;
    }
    m_session_open = true;
    m_last_transaction_id = 0;
    return RC_OK;
}

u16 TestCamera::opCloseSession(TestCall&) {
    // Only the flag changes; pending captures and queued events go on.
    m_session_open = false;
    return RC_OK;
}

u16 TestCamera::opGetStorageIDs(TestCall& call) {
    std::vector<u32> ids;
    for (const TestStorageInfo& s : m_storages)
        ids.push_back(s.id);
    put_u32_array(call.data_in, ids);
    return RC_OK;
}

u16 TestCamera::opGetStorageInfo(TestCall& call) {
    const TestStorageInfo* s = findStorage(param(call, 0));
    if (s == nullptr) return RC_InvalidStorageID;
    // A slot without a medium is known but cannot be described, hence a different answer than for
    // an unknown ID.
    if (!has_media(s->id)) return RC_StoreNotAvailable;
    call.data_in = encode_storageinfo(*s);
    return RC_OK;
}

// The filters add up. Without parameters all objects are listed; format 0 and parent 0 each mean
// no filter, while ROOT_PARENT picks only objects whose parent is 0.
u16 TestCamera::opGetObjectHandles(TestCall& call) {
    const u32 storage_id = call.params.empty() ? ALL_STORAGES : param(call, 0);
    const u16 format = u16(param(call, 1));
    const u32 parent = param(call, 2);
    if (storage_id != ALL_STORAGES && findStorage(storage_id) == nullptr) return RC_InvalidStorageID;
    // A specific parent must exist and be a folder (FMT_Association).
    if (parent != 0 && parent != ROOT_PARENT) {
        auto it = m_objects.find(parent);
        if (it == m_objects.end() || it->second.info.format != FMT_Association) return RC_InvalidParentObject;
    }
    std::vector<u32> handles;
    for (const auto& [handle, object] : m_objects) {
        if (storage_id != ALL_STORAGES && object.info.storage_id != storage_id) continue;
        if (format != 0 && object.info.format != format) continue;
        if (parent == ROOT_PARENT && object.info.parent_object != 0) continue;
        if (parent != 0 && parent != ROOT_PARENT && object.info.parent_object != parent) continue;
        handles.push_back(handle);
    }
    put_u32_array(call.data_in, handles);
    return RC_OK;
}

u16 TestCamera::opGetObjectInfo(TestCall& call) {
    auto it = m_objects.find(param(call, 0));
    if (it == m_objects.end()) return RC_InvalidObjectHandle;
    call.data_in = encode_objectinfo(it->second.info);
    return RC_OK;
}

u16 TestCamera::opGetObject(TestCall& call) {
    auto it = m_objects.find(param(call, 0));
    if (it == m_objects.end()) return RC_InvalidObjectHandle;
    call.data_in = *it->second.bytes;
    return RC_OK;
}

u16 TestCamera::opGetPartialObject(TestCall& call) {
    auto it = m_objects.find(param(call, 0));
    if (it == m_objects.end()) return RC_InvalidObjectHandle;
    const Bytes& bytes = *it->second.bytes;
    const u64 offset = param(call, 1);
    // An offset equal to the size is allowed and gives 0 bytes; a larger one is refused, which
    // also keeps the subtraction below from wrapping.
    if (offset > bytes.size()) return RC_InvalidParameter;
    // For an object of 1000 bytes, offset 900 and a wish for 200 gives 100, and the response
    // parameter reports that 100.
    const u64 n = std::min<u64>(param(call, 2), bytes.size() - offset);
    call.data_in.assign(bytes.begin() + offset, bytes.begin() + offset + n);
    call.response_params = {u32(n)};
    return RC_OK;
}

u16 TestCamera::opDeleteObject(TestCall& call) {
    const u32 handle = param(call, 0);
    // Deletes what it can and skips the rest, with an optional format filter. Of three matching
    // objects with one protected, two go and the answer is RC_PartialDeletion.
    if (handle == ALL_OBJECTS) {
        const u16 format = u16(param(call, 1));
        bool kept = false;
        for (auto it = m_objects.begin(); it != m_objects.end();) {
            const TestStorageInfo* s = findStorage(it->second.info.storage_id);
            const bool matches = format == 0 || it->second.info.format == format;
            // Only ACCESS_ReadOnly bars deletion, while capturing and formatting need
            // ACCESS_ReadWrite. An object whose storage is not found counts as deletable.
            const bool deletable =
                it->second.info.protection == 0 && (s == nullptr || s->access != ACCESS_ReadOnly);
            if (matches && !deletable) kept = true;
            if (matches && deletable) {
                // The space must be given back while the entry still exists; erase then returns
                // the next one to look at.
                releaseObjectSpace(it->second);
                it = m_objects.erase(it);
            } else {
                ++it;
            }
        }
        return kept ? RC_PartialDeletion : RC_OK;
    }
    auto it = m_objects.find(handle);
    if (it == m_objects.end()) return RC_InvalidObjectHandle;
    const TestStorageInfo* s = findStorage(it->second.info.storage_id);
    // The storage is checked before the object, so a protected object on a read-only storage
    // answers RC_StoreReadOnly.
    if (s != nullptr && s->access == ACCESS_ReadOnly) return RC_StoreReadOnly;
    if (it->second.info.protection != 0) return RC_ObjectWriteProtected;
    releaseObjectSpace(it->second);
    m_objects.erase(it);
    return RC_OK;
}

u16 TestCamera::opInitiateCapture(TestCall& call) {
    // The transaction ID is handed on for the capture's completion event.
    return startCapture(param(call, 0), call.transaction_id);
}

u16 TestCamera::opFormatStore(TestCall& call) {
    const u32 id = param(call, 0);
    TestStorageInfo* s = findStorage(id);
    if (s == nullptr) return RC_InvalidStorageID;
    if (!has_media(id)) return RC_StoreNotAvailable;
    if (s->access != ACCESS_ReadWrite) return RC_StoreReadOnly;
    // Formatting takes protected objects too, unlike opDeleteObject, and queues no events.
    std::erase_if(m_objects, [id](const auto& entry) { return entry.second.info.storage_id == id; });
    s->free_bytes = s->max_capacity;
    return RC_OK;
}

TestCamera::Property* TestCamera::listedProperty(const TestCall& call) {
    const u16 code = u16(param(call, 0));
    auto it = m_properties.find(code);
    // A call without parameters reads code 0, so the explicit check keeps it from being taken for
    // a property with that code.
    if (call.params.empty() || it == m_properties.end()) return nullptr;
    // With a property list chosen for the DeviceInfo, the codes outside it are not supported.
    if (m_device_info.properties &&
        std::find(m_device_info.properties->begin(), m_device_info.properties->end(), code) ==
            m_device_info.properties->end()) {
        return nullptr;
    }
    return &it->second;
}

u16 TestCamera::opGetDevicePropDesc(TestCall& call) {
    const Property* prop = listedProperty(call);
    if (prop == nullptr) return RC_DevicePropNotSupported;
    call.data_in = encode_devicepropdesc(prop->desc);
    return RC_OK;
}

u16 TestCamera::opGetDevicePropValue(TestCall& call) {
    const Property* prop = listedProperty(call);
    if (prop == nullptr) return RC_DevicePropNotSupported;
    put_value(call.data_in, prop->desc.current);
    return RC_OK;
}

// Refusals go from access to format to value, and nothing changes until all have passed.
u16 TestCamera::opSetDevicePropValue(TestCall& call) {
    Property* listed = listedProperty(call);
    if (listed == nullptr) return RC_DevicePropNotSupported;
    Property& prop = *listed;
    if (prop.desc.getset == 0) return RC_AccessDenied;
    TestValue value;
    u64 offset = 0;
    // The payload must be exactly one value of the property's type: 3 bytes for a 16-bit property
    // leave offset at 2, which is a format error.
    if (!take_value(call.data_out.data(), call.data_out.size(), offset, prop.desc.type, value) ||
        offset != call.data_out.size()) {
        return RC_InvalidDevicePropFormat;
    }
    if (!test_prop_allows(prop.desc, value)) return RC_InvalidDevicePropValue;
    // Mimics a camera that answers OK and keeps its old value. The value is still checked first,
    // so an invalid one is refused as usual.
    if (prop.ignore_writes) return RC_OK;
    // Must be compared before the move, which overwrites the current value.
    const bool changed = !(value == prop.desc.current);
    prop.desc.current = std::move(value);
    if (changed && m_property_change_events) queueEvent(EV_DevicePropChanged, {prop.desc.code});
    return RC_OK;
}

// ---- the transport operations over a camera given as `user` ----

u16 testcamera_command(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                       u32& transaction_id, void* user) {
    // Here and in the functions below, user must be the TestCamera pointer that callbacks() put
    // in; the cast cannot check it.
    return static_cast<TestCamera*>(user)->command(protocol, code, params, response, transaction_id);
}

u16 testcamera_read(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                    u32& transaction_id, mtpbuffer_t& data, void* user) {
    return static_cast<TestCamera*>(user)->read(protocol, code, params, response, transaction_id, data);
}

u16 testcamera_write(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                     u32& transaction_id, mtpbuffer_t& data, void* user) {
    return static_cast<TestCamera*>(user)->write(protocol, code, params, response, transaction_id, data);
}

bool testcamera_has_event(void* user) {
    return static_cast<TestCamera*>(user)->hasEvent();
}

bool testcamera_pop_event(mtpdeviceevent_t& event, void* user) {
    return static_cast<TestCamera*>(user)->popEvent(event);
}

void testcamera_engage_latch(s32 latch_index, void* user) {
    static_cast<TestCamera*>(user)->engageLatch(latch_index);
}

} // namespace qm::test
