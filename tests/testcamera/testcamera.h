#pragma once
// qm::test::TestCamera: a scriptable PTP camera behind the six transport operations that a PTP device
// is opened with (command, read, write, has-event, pop-event, engage-latch). It is a responder, not
// a mock: it keeps a table of storages, objects (with their bytes) and property descriptions, answers
// the standard operations from it as a camera on USB would, phase by phase (transaction ids, data
// container, response code and parameters), changes its own state on writes, captures and deletes,
// and queues the events a camera sends. Hand callbacks() straight to mtp_device_open.
//
// A DeviceInfo whose operation or property list a test chose (setDeviceInfo) is kept to: operations
// outside the list answer Operation_Not_Supported 0x2005 (GetDeviceInfo and OpenSession excepted),
// property codes outside it DevicePropCode_Not_Supported 0x200A, as cameras answer.
//
// Transport behaviour it shares with the USB back end: transaction ids run 1, 2, ... per session
// (OpenSession uses 0 and does not advance); a data-in phase arrives in the caller's buffer as one
// Data container; a data-out phase is taken from the caller's buffer, whose header it fills; an
// operation called with the wrong phase (a data-in operation through command ...) answers
// Incomplete_Transfer 0x2007; an armed trigger latch holds the next command (or the data phase of
// the next write) in TransportContext::waitLatch, and a latch that is not released answers 0x0001
// without carrying the command out (a write is completed anyway); a disconnected camera answers
// General_Error 0x2002 to everything and has no events.
//
// Scripting: faults make chosen calls answer with a chosen response code, a short, empty or missing
// data phase, a delay or a disconnect; vendor operations and events are added with their handlers;
// InitiateCapture adds objects from chosen files and queues ObjectAdded and CaptureComplete after a
// chosen delay on the tick clock (a FakeClock drives it; nothing sleeps). Delays of faults go
// through the sleeper, which useFakeClock points at the fake clock.
//
// Every call is recorded (transactions()). The camera is guarded by one lock, so a test thread may
// script it while another thread drives the device; handlers run under that lock and may call the
// camera's own methods. The session starts open, as the transport leaves it after its own open.

#include "qm/core/base.h"
#include "qm/mtp/mtpdevice.h"
#include "testcamera/datasets.h"
#include "testcamera/ptpcodes.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

class FakeClock;
class TestCamera;

// The phase an operation has besides command and response.
enum class TestDirection : u8 { None, DataIn, DataOut };

// What arrives of a data-in phase.
enum class TestDataPhase : u8 {
    Full,    // everything the camera has to send
    Short,   // the first TestFault::data_bytes bytes, in a container of that length
    Empty,   // a Data container without payload: a zero-length read
    Missing, // no bytes at all: the buffer holds no container
};

// One object on a card: its ObjectInfo and its bytes. The camera sets the handle, the storage id
// (when 0) and num_bytes from the bytes.
struct TestObject {
    u32 handle = 0; // a non-zero handle that is free is kept (objects in a camera's memory: 0xFFFF0001)
    TestObjectInfo info{};
    std::shared_ptr<const Bytes> bytes = std::make_shared<const Bytes>();
    std::string extension{}; // given to the name the camera makes when it captures the object
    // The persistent unique object id as the camera sends it (16 bytes, least significant first);
    // empty: the camera makes one from the handle.
    Bytes puoid{};
};

// An object with the given bytes and file name; the format is taken from the name's extension
// (JPG/JPEG, TIF/TIFF, PNG, MOV; else Undefined) unless given.
TestObject test_object_bytes(Bytes bytes, const std::string& filename, u16 format = 0);
// An object with the bytes of a file, named after the file; a file that cannot be read is a fixture
// error (reported as a test failure) and gives an empty object.
TestObject test_object_file(const std::string& path, u16 format = 0);
// The path of a file of the test camera's own data folder (tests/data/testcamera).
std::string test_camera_data(const std::string& name);

// What the next InitiateCapture produces: these objects (an empty file name is named by the camera,
// "IMG_%04u" and the extension of the source), whose ObjectAdded events and then CaptureComplete
// (parameter: the capture's transaction id) are queued `delay_ms` after the capture on the tick clock.
struct TestCapture {
    std::vector<TestObject> objects{};
    s64 delay_ms = 0;
    bool complete_event = true;
    u16 object_event = 0x4002;  // the event announcing each object (Nikon SDRAM: 0xC101)
    u16 complete_code = 0x400D; // the event ending the capture (Nikon SDRAM: 0xC102)
};

// A capture of one file, named by the camera.
TestCapture test_capture_file(const std::string& path, s64 delay_ms = 0);

// One event as the camera queues it.
struct TestEvent {
    u16 code = 0;
    std::vector<u32> params{};
};

// One transaction as the camera's handler sees it.
struct TestCall {
    u16 code = 0;
    std::vector<u32> params{};
    u32 transaction_id = 0;
    Bytes data_out{};                   // the data-out phase received (writes)
    Bytes data_in{};                    // the data-in phase to send (reads)
    std::vector<u32> response_params{}; // at most 8 are sent
};

// The call's parameter at index, or 0 when the operation carried fewer.
inline u32 param_at(const TestCall& call, size_t index) {
    return index < call.params.size() ? call.params[index] : 0;
}

// The little-endian 32-bit value at offset (the caller checks the size).
inline u32 get_u32(const Bytes& bytes, size_t offset) {
    return u32(bytes[offset]) | (u32(bytes[offset + 1]) << 8) | (u32(bytes[offset + 2]) << 16) |
           (u32(bytes[offset + 3]) << 24);
}

// Answers an operation: fills the call's data and response parameters, returns the response code.
using TestOperationHandler = std::function<u16(TestCamera& camera, TestCall& call)>;
// How the camera answers one operation: its phase and its handler.
struct TestOperation {
    TestDirection direction = TestDirection::None;
    TestOperationHandler handler;
};
// Runs when an event is delivered (popped, or taken by a vendor event poll).
using TestEventHandler = std::function<void(TestCamera& camera, const TestEvent& event)>;
// Sees every call the camera carries out, right before its handler runs.
using TestCallWatcher = std::function<void(TestCamera& camera, const TestCall& call)>;

// Makes chosen calls misbehave. A fault watches the calls of its operation (0: every operation):
// it lets `after` of them pass, then applies to the next `times` (-1: every one) and is dropped.
// The first fault that applies to a call wins.
struct TestFault {
    u16 operation = 0;
    u32 after = 0;
    s32 times = 1;
    u16 response = 0; // answer this code without carrying the operation out (0: the camera's answer)
    TestDataPhase data = TestDataPhase::Full; // the data-in phase that arrives
    u64 data_bytes = 0;                       // Short: how many bytes of it
    s64 delay_ms = 0;                         // the answer comes this much later (the sleeper)
    bool disconnect = false;                  // the camera is gone: 0x2002 now and from now on
};

// One recorded call.
struct TestTransaction {
    TestDirection kind = TestDirection::None; // through command, read or write
    u8 protocol = 0;
    u16 code = 0;
    std::vector<u32> params{};
    u32 transaction_id = 0;
    s32 latch = -1;        // the trigger latch the call waited for
    bool executed = false; // the camera carried the operation out
    u16 response = 0;
    std::vector<u32> response_params{};
    u64 data_in_bytes = 0; // payload bytes delivered
    Bytes data_out{};      // payload received
};

// The six transport operations and their context, in mtp_device_open's order.
struct TestCallbacks {
    mtp_command_fn command = nullptr;
    mtp_read_fn read = nullptr;
    mtp_write_fn write = nullptr;
    mtp_has_event_fn has_event = nullptr;
    mtp_pop_event_fn pop_event = nullptr;
    mtp_engage_latch_fn engage_latch = nullptr;
    void* user = nullptr;
};

class TestCamera {
public:
    // A connected camera with an open session, a DeviceInfo of manufacturer "Generic", model
    // "PTP Camera", serial "0001", no storages, objects or properties, and a default capture of
    // test_camera_data("capture.jpg") without delay.
    TestCamera();
    ~TestCamera();
    TestCamera(const TestCamera&) = delete;
    TestCamera& operator=(const TestCamera&) = delete;

    // The transport operations; `user` is this camera.
    TestCallbacks callbacks();

    // ---- device information ----

    // Replaces the DeviceInfo; with notify, DeviceInfoChanged is queued.
    void setDeviceInfo(const TestDeviceInfo& info, bool notify = false);
    // The DeviceInfo as sent: unset lists filled from the camera's operations, events and table.
    TestDeviceInfo deviceInfo() const;

    // ---- storages ----

    // With notify, StoreAdded (id) is queued. A storage with an id already present replaces it.
    void addStorage(const TestStorageInfo& storage, bool notify = false);
    // Removes the storage and its objects; with notify, StoreRemoved (id) is queued. False when absent.
    bool removeStorage(u32 id, bool notify = false);
    std::optional<TestStorageInfo> storage(u32 id) const;
    // The ids of the storages, in the order GetStorageIDs lists them.
    std::vector<u32> storageIds() const;

    // ---- objects ----

    // Adds the object with its own handle when that is non-zero and free, else the next handle
    // (returned), on its storage (0: the first storage); its bytes count against the storage's free
    // space. With notify, ObjectAdded (handle) is queued.
    u32 addObject(TestObject object, bool notify = false);
    bool removeObject(u32 handle);
    std::optional<TestObject> object(u32 handle) const;
    std::vector<u32> objectHandles() const;

    // The persistent unique object id the camera sends for the object (see TestObject::puoid).
    Bytes objectPuoid(u32 handle) const;
    // Lists GetObjectPropsSupported (0x9801: these object property codes for every format) and
    // GetObjectPropValue (0x9803: the persistent unique object id 0xDC41 of an object; other codes
    // answer ObjectProp_Not_Supported 0xA80A).
    void setObjectProperties(std::vector<u16> codes);

    // ---- properties ----

    // Adds or replaces a property description.
    void addProperty(const TestPropDesc& desc);
    // Sets the current value as the camera itself would (type checked, not the allowed values);
    // with notify, DevicePropChanged (code) is queued. False for an unknown code or another type.
    bool setPropertyValue(u16 code, const TestValue& value, bool notify = false);
    std::optional<TestPropDesc> property(u16 code) const;
    // SetDevicePropValue of the code then answers OK and leaves the value as it is.
    void ignorePropertyWrites(u16 code, bool ignore = true);
    // Whether a SetDevicePropValue that changes a value queues DevicePropChanged (on at start).
    void setPropertyChangeEvents(bool on);

    // ---- captures ----

    // The next InitiateCapture (or startCapture) takes the oldest queued capture, else the default.
    void queueCapture(TestCapture capture);
    void setDefaultCapture(TestCapture capture);
    // The capture step of InitiateCapture, for vendor capture operations: checks the storage
    // (0: the first), takes the next capture and schedules it; the response code.
    u16 startCapture(u32 storage_id, u32 transaction_id);
    // A capture whose objects have not appeared yet.
    bool capturePending() const;

    // ---- events ----

    // Queues an event that becomes deliverable delay_ms from now on the tick clock.
    void queueEvent(u16 code, std::vector<u32> params = {}, s64 delay_ms = 0);
    // Takes every deliverable event, oldest first (for vendor operations that poll for events).
    std::vector<TestEvent> takeEvents();
    // Events queued and not yet taken, deliverable or not.
    size_t numQueuedEvents() const;
    // Whether events reach the transport's event operations (on at start); off, they are only
    // delivered through takeEvents, as with cameras that report events by polling.
    void setEventChannel(bool on);

    // ---- vendor operations and events ----

    // Answers the operation (also a standard one, replacing its answer) through the handler.
    void addOperation(u16 code, TestDirection direction, TestOperationHandler handler);
    // Declares an event code in the DeviceInfo, with a handler run when such an event is delivered.
    void addEvent(u16 code, TestEventHandler on_delivered = {});
    // How the camera answers the operation now; none for an operation it does not know.
    std::optional<TestOperation> operation(u16 code) const;
    // Puts back an answer operation() gave (none: the camera no longer knows the operation).
    void restoreOperation(u16 code, const std::optional<TestOperation>& operation);
    // The phase the camera answers the operation with; none for an operation it does not know.
    std::optional<TestDirection> operationDirection(u16 code) const;
    // Runs before every call the camera carries out (faulted calls that are not carried out are not
    // seen); an empty watcher stops watching.
    void watchCalls(TestCallWatcher watcher);

    // ---- faults and connection ----

    void addFault(const TestFault& fault);
    void clearFaults();
    // Gone: every operation answers 0x2002, queued events and pending captures are dropped.
    void disconnect();
    // Back, with a fresh session open and transaction ids from 1.
    void reconnect();
    bool isConnected() const;
    bool isSessionOpen() const;
    // Opens or closes the session as OpenSession / CloseSession would.
    void setSessionOpen(bool open);

    // ---- time ----

    // The sleep of fault delays (at start: time_sleep on the real clock).
    void setSleeper(std::function<void(s64 milliseconds)> sleeper);
    // Fault delays advance the fake clock instead of sleeping; the clock must outlive their use.
    void useFakeClock(FakeClock& clock);

    // ---- record ----

    std::vector<TestTransaction> transactions() const;
    void clearTransactions();
    // Recorded calls of the operation.
    size_t count(u16 code) const;
    // Calls held at a trigger latch right now (not recorded until they finish).
    size_t numLatchWaits() const;

    // ---- the transport operations (callbacks() hands these out) ----

    u16 command(u8 protocol, u16 code, const mtpparams_t& params, mtpparams_t& response, u32& transaction_id);
    u16 read(u8 protocol, u16 code, const mtpparams_t& params, mtpparams_t& response, u32& transaction_id,
             mtpbuffer_t& data);
    u16 write(u8 protocol, u16 code, const mtpparams_t& params, mtpparams_t& response, u32& transaction_id,
              mtpbuffer_t& data);
    bool hasEvent();
    bool popEvent(mtpdeviceevent_t& event);
    void engageLatch(s32 latch_index);

private:
    struct Operation {
        TestDirection direction = TestDirection::None;
        TestOperationHandler handler;
    };
    struct Property {
        TestPropDesc desc;
        bool ignore_writes = false;
    };
    struct QueuedEvent {
        u64 due = 0; // tick
        TestEvent event;
    };
    struct PendingCapture {
        u64 due = 0;
        u32 storage_id = 0;
        u32 transaction_id = 0;
        TestCapture capture;
    };

    u16 transact(TestDirection kind, u8 protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                 u32& transaction_id, mtpbuffer_t* data);
    u16 execute(TestDirection kind, TestCall& call);
    void installStandardOperations();
    void queueEventAt(u64 due, TestEvent event);
    void processDue();
    void catchUp() const;
    void deliver(const TestEvent& event);
    u32 nextTransactionId();
    u32 firstStorageId() const;
    TestStorageInfo* findStorage(u32 id);
    u32 insertObject(TestObject object);
    void releaseObjectSpace(const TestObject& object);

    u16 opOpenSession(TestCall& call);
    u16 opCloseSession(TestCall& call);
    u16 opGetStorageIDs(TestCall& call);
    u16 opGetStorageInfo(TestCall& call);
    u16 opGetObjectHandles(TestCall& call);
    u16 opGetObjectInfo(TestCall& call);
    u16 opGetObject(TestCall& call);
    u16 opGetPartialObject(TestCall& call);
    u16 opDeleteObject(TestCall& call);
    u16 opInitiateCapture(TestCall& call);
    u16 opFormatStore(TestCall& call);
    u16 opGetObjectPropsSupported(TestCall& call);
    u16 opGetObjectPropValue(TestCall& call);
    // The property of the call's first parameter when the camera has it and lists it.
    Property* listedProperty(const TestCall& call);
    u16 opGetDevicePropDesc(TestCall& call);
    u16 opGetDevicePropValue(TestCall& call);
    u16 opSetDevicePropValue(TestCall& call);

    mutable std::recursive_mutex m_mutex;
    TestDeviceInfo m_device_info;
    std::vector<TestStorageInfo> m_storages;
    std::map<u32, TestObject> m_objects;
    std::vector<u16> m_property_order;
    std::vector<u16> m_object_properties;
    std::map<u16, Property> m_properties;
    std::map<u16, Operation> m_operations;
    std::vector<u16> m_standard_events;
    std::vector<u16> m_vendor_events;
    std::map<u16, TestEventHandler> m_event_handlers;
    std::deque<QueuedEvent> m_events;
    std::deque<TestCapture> m_captures;
    TestCapture m_default_capture;
    std::vector<PendingCapture> m_pending_captures;
    std::vector<TestFault> m_faults;
    std::vector<TestTransaction> m_transactions;
    std::function<void(s64)> m_sleeper;
    TestCallWatcher m_watcher;
    u32 m_next_handle = 1;
    u32 m_capture_counter = 0;
    u32 m_last_transaction_id = 0;
    s32 m_latch = -1;
    size_t m_latch_waiting = 0;
    bool m_connected = true;
    bool m_session_open = true;
    bool m_event_channel = true;
    bool m_property_change_events = true;
};

// The transport operations over a TestCamera given as `user`.
u16 testcamera_command(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                       u32& transaction_id, void* user);
u16 testcamera_read(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                    u32& transaction_id, mtpbuffer_t& data, void* user);
u16 testcamera_write(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                     u32& transaction_id, mtpbuffer_t& data, void* user);
bool testcamera_has_event(void* user);
bool testcamera_pop_event(mtpdeviceevent_t& event, void* user);
void testcamera_engage_latch(s32 latch_index, void* user);

} // namespace qm::test
