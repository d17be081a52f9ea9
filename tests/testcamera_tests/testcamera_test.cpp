// The test camera through the six transport operations, as a PTP device calls them, with what it
// sends read back by the program's containers and parsers.

#include "qm/cameratransport/transportcontext.h"
#include "qm/core/array.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/mtpobjectinfo.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/stringtext.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

using namespace ptp;

constexpr u32 CARD1 = 0x00010001;
constexpr u32 CARD2 = 0x00020001;
constexpr u32 EMPTY_SLOT = 0x00030000;

mtpparams_t params_of(const std::vector<u32>& values) {
    mtpparams_t p;
    for (u32 v : values)
        p.values[p.count++] = v;
    return p;
}

class TestCameraTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        mtpbuffer_init(data);
        cb = camera.callbacks();
    }
    void TearDown() override {
        mtpbuffer_free(data);
        CoreTest::TearDown();
    }

    // The three transaction kinds as the device calls them.
    u16 command(u16 code, const std::vector<u32>& params = {}) {
        return cb.command(MTPPROTOCOL_Standard, code, params_of(params), response, tid, cb.user);
    }
    u16 read(u16 code, const std::vector<u32>& params = {}) {
        return cb.read(MTPPROTOCOL_Standard, code, params_of(params), response, tid, data, cb.user);
    }
    u16 write(u16 code, const std::vector<u32>& params, const Bytes& payload) {
        mtpbuffer_reset(data);
        if (!payload.empty()) {
            u8* p = nullptr;
            EXPECT_TRUE(mtpbuffer_lock_append(data, payload.size(), &p));
            std::copy(payload.begin(), payload.end(), p);
            mtpbuffer_unlock_append(data, payload.size());
        }
        return cb.write(MTPPROTOCOL_Standard, code, params_of(params), response, tid, data, cb.user);
    }

    Bytes payload() const {
        const u8* p = mtpbuffer_ptr(data);
        return p ? Bytes(p, p + mtpbuffer_payload_size(data)) : Bytes{};
    }
    std::vector<u32> read_u32_array() {
        ArrayScope<u32> values;
        u64 offset = 0;
        EXPECT_TRUE(mtpbuffer_read_u32_array(data, offset, values));
        return std::vector<u32>(begin(values), end(values));
    }
    mtpdeviceevent_t pop() {
        mtpdeviceevent_t event;
        EXPECT_TRUE(cb.pop_event(event, cb.user)) << "an event was expected";
        return event;
    }
    void add_cards() {
        camera.addStorage(
            {.id = CARD1, .max_capacity = 1 << 20, .free_bytes = 1 << 20, .description = "SD1"});
        camera.addStorage(
            {.id = CARD2, .max_capacity = 1 << 20, .free_bytes = 1 << 20, .description = "SD2"});
    }

    TestCamera camera;
    TestCallbacks cb;
    mtpbuffer_t data;
    mtpparams_t response;
    u32 tid = 0;
};

// ---- device information and session ----

TEST_F(TestCameraTest, DeviceInfoListsWhatTheCameraAnswersUnlessTheTestChooses) {
    camera.addOperation(0x90C7, TestDirection::DataIn, [](TestCamera&, TestCall&) { return u16(RC_OK); });
    camera.addEvent(0xC101);
    camera.addProperty(test_prop_enum(0x5007, MTPDATATYPE_UINT16, 400, {280, 400}));
    ASSERT_EQ(read(OP_GetDeviceInfo), RC_OK);
    mtpdeviceinfo_t info;
    mtpdeviceinfo_init(info);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_deviceinfo(info, data, offset));
    for (u16 code :
         std::vector<u16>{OP_GetDeviceInfo, OP_OpenSession, OP_CloseSession, OP_GetStorageIDs,
                          OP_GetStorageInfo, OP_GetObjectHandles, OP_GetObjectInfo, OP_GetObject,
                          OP_GetPartialObject, OP_DeleteObject, OP_InitiateCapture, OP_GetDevicePropDesc,
                          OP_GetDevicePropValue, OP_SetDevicePropValue, OP_FormatStore, u16(0x90C7)}) {
        EXPECT_TRUE(mtpdeviceinfo_has_operation(info, code)) << std::hex << code;
    }
    for (u16 code : std::vector<u16>{EV_ObjectAdded, EV_CaptureComplete, EV_DevicePropChanged, EV_StoreAdded,
                                     EV_DeviceInfoChanged, u16(0xC101)}) {
        EXPECT_TRUE(mtpdeviceinfo_has_event(info, code)) << std::hex << code;
    }
    EXPECT_TRUE(mtpdeviceinfo_has_property(info, 0x5007));
    EXPECT_EQ(text_of(info.manufacturer), "Generic");

    TestDeviceInfo chosen{.operations = std::vector<u16>{OP_GetDeviceInfo},
                          .events = std::vector<u16>{},
                          .properties = std::vector<u16>{0x5001},
                          .manufacturer = "Nikon",
                          .model = "Z 6III",
                          .device_version = "V1.00",
                          .serial_number = "0003001234"};
    camera.setDeviceInfo(chosen);
    ASSERT_EQ(read(OP_GetDeviceInfo), RC_OK);
    offset = 0;
    ASSERT_TRUE(mtpbuffer_read_deviceinfo(info, data, offset));
    EXPECT_EQ(array_size(info.supported_operations), 1u);
    EXPECT_FALSE(mtpdeviceinfo_has_operation(info, OP_GetObject));
    EXPECT_EQ(array_size(info.supported_events), 0u);
    EXPECT_FALSE(mtpdeviceinfo_has_property(info, 0x5007));
    EXPECT_TRUE(mtpdeviceinfo_has_property(info, 0x5001));
    EXPECT_EQ(text_of(info.model), "Z 6III");
    EXPECT_EQ(text_of(info.serial_number), "3001234") << "the program normalises the serial it reads";
    mtpdeviceinfo_free(info);
}

TEST_F(TestCameraTest, DataArrivesAsOneDataContainerNumberedPerSession) {
    ASSERT_EQ(read(OP_GetDeviceInfo), RC_OK);
    const mtpheader_t* header = mtpbuffer_header(data);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->type, MTPCONTAINER_Data);
    EXPECT_EQ(header->code, OP_GetDeviceInfo);
    EXPECT_EQ(header->transaction_id, 1u);
    EXPECT_EQ(tid, 1u);
    EXPECT_EQ(header->num_bytes, 12 + mtpbuffer_payload_size(data));

    EXPECT_EQ(read(OP_GetStorageIDs), RC_OK);
    EXPECT_EQ(tid, 2u);
    EXPECT_EQ(command(OP_CloseSession), RC_OK);
    EXPECT_EQ(tid, 3u);
    EXPECT_EQ(command(OP_OpenSession, {1}), RC_OK);
    EXPECT_EQ(tid, 0u) << "OpenSession uses transaction id 0";
    EXPECT_EQ(read(OP_GetStorageIDs), RC_OK);
    EXPECT_EQ(tid, 1u) << "a new session numbers from 1";
    EXPECT_EQ(command(OP_OpenSession, {1}), RC_SessionAlreadyOpen);
}

TEST_F(TestCameraTest, OperationsOutsideASessionAnswerSessionNotOpen) {
    add_cards();
    camera.setSessionOpen(false);
    EXPECT_EQ(read(OP_GetStorageIDs), RC_SessionNotOpen);
    EXPECT_EQ(command(OP_InitiateCapture, {0, 0}), RC_SessionNotOpen);
    EXPECT_EQ(read(OP_GetDeviceInfo), RC_OK) << "DeviceInfo is answered without a session";
    EXPECT_EQ(command(OP_OpenSession, {0}), RC_InvalidParameter);
    EXPECT_EQ(command(OP_OpenSession, {1}), RC_OK);
    EXPECT_EQ(read(OP_GetStorageIDs), RC_OK);
}

TEST_F(TestCameraTest, WrongPhasesAndUnknownOperationsAreRefused) {
    EXPECT_EQ(command(OP_GetDeviceInfo), RC_IncompleteTransfer);
    EXPECT_EQ(read(OP_DeleteObject, {1}), RC_IncompleteTransfer);
    EXPECT_EQ(write(OP_GetObject, {1}, {1, 2}), RC_IncompleteTransfer);
    EXPECT_EQ(read(0x9999), RC_OperationNotSupported);
    const std::vector<TestTransaction> record = camera.transactions();
    ASSERT_EQ(record.size(), 4u);
    for (const TestTransaction& t : record)
        EXPECT_FALSE(t.executed) << std::hex << t.code;
}

// ---- storages and objects ----

TEST_F(TestCameraTest, StoragesAnswerWithTheirIdsAndStorageInfo) {
    add_cards();
    camera.addStorage({.id = EMPTY_SLOT});
    ASSERT_EQ(read(OP_GetStorageIDs), RC_OK);
    EXPECT_EQ(read_u32_array(), (std::vector<u32>{CARD1, CARD2, EMPTY_SLOT}));

    camera.addStorage({.id = CARD2,
                       .storage_type = STORAGE_RemovableRAM,
                       .filesystem_type = FILESYSTEM_GenericHierarchical,
                       .access = ACCESS_ReadOnly,
                       .max_capacity = 64ull << 30,
                       .free_bytes = 10ull << 30,
                       .free_images = 1234,
                       .description = "CFexpress",
                       .volume_label = "NIKON Z 6III"});
    ASSERT_EQ(read(OP_GetStorageInfo, {CARD2}), RC_OK);
    u64 offset = 0;
    u16 storage_type = 0, filesystem = 0, access = 0;
    u64 capacity = 0, free_bytes = 0;
    u32 free_images = 0;
    string_t description{}, label{};
    string_init(description);
    string_init(label);
    EXPECT_TRUE(mtpbuffer_read_u16(data, offset, storage_type));
    EXPECT_TRUE(mtpbuffer_read_u16(data, offset, filesystem));
    EXPECT_TRUE(mtpbuffer_read_u16(data, offset, access));
    EXPECT_TRUE(mtpbuffer_read_u64(data, offset, capacity));
    EXPECT_TRUE(mtpbuffer_read_u64(data, offset, free_bytes));
    EXPECT_TRUE(mtpbuffer_read_u32(data, offset, free_images));
    EXPECT_TRUE(mtpbuffer_read_string(data, offset, description));
    EXPECT_TRUE(mtpbuffer_read_string(data, offset, label));
    EXPECT_EQ(offset, mtpbuffer_payload_size(data));
    EXPECT_EQ(storage_type, STORAGE_RemovableRAM);
    EXPECT_EQ(filesystem, FILESYSTEM_GenericHierarchical);
    EXPECT_EQ(access, ACCESS_ReadOnly);
    EXPECT_EQ(capacity, 64ull << 30);
    EXPECT_EQ(free_bytes, 10ull << 30);
    EXPECT_EQ(free_images, 1234u);
    EXPECT_EQ(text_of(description), "CFexpress");
    EXPECT_EQ(text_of(label), "NIKON Z 6III");
    string_term(description);
    string_term(label);

    EXPECT_EQ(read(OP_GetStorageInfo, {EMPTY_SLOT}), RC_StoreNotAvailable);
    EXPECT_EQ(read(OP_GetStorageInfo, {0x00090001}), RC_InvalidStorageID);
}

TEST_F(TestCameraTest, ObjectHandlesAreFilteredByStorageFormatAndFolder) {
    add_cards();
    TestObject folder = test_object_bytes({}, "100NIKON", FMT_Association);
    const u32 dir = camera.addObject(folder);
    TestObject a = test_object_bytes(Bytes(10, 1), "A.JPG");
    a.info.parent_object = dir;
    const u32 ha = camera.addObject(a);
    TestObject b = test_object_bytes(Bytes(20, 2), "B.MOV");
    b.info.storage_id = CARD2;
    const u32 hb = camera.addObject(b);

    struct Case {
        std::vector<u32> params;
        u16 response;
        std::vector<u32> handles;
    };
    const Case cases[] = {
        {{0xFFFFFFFF, 0, 0}, RC_OK, {dir, ha, hb}},
        {{CARD1, 0, 0}, RC_OK, {dir, ha}},
        {{CARD2, 0, 0}, RC_OK, {hb}},
        {{0xFFFFFFFF, FMT_EXIF_JPEG, 0}, RC_OK, {ha}},
        {{0xFFFFFFFF, 0, 0xFFFFFFFF}, RC_OK, {dir, hb}},
        {{0xFFFFFFFF, 0, dir}, RC_OK, {ha}},
        {{0xFFFFFFFF, 0, ha}, RC_InvalidParentObject, {}},
        {{0x00090001, 0, 0}, RC_InvalidStorageID, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.params));
        ASSERT_EQ(read(OP_GetObjectHandles, c.params), c.response);
        if (c.response == RC_OK) {
            EXPECT_EQ(read_u32_array(), c.handles);
        }
    }
}

TEST_F(TestCameraTest, ObjectInfoAndBytesComeFromTheTable) {
    add_cards();
    TestObject photo = test_object_file(test_camera_data("capture.jpg"));
    photo.info.capture_date = "20240131T101112";
    const u32 handle = camera.addObject(photo);
    const Bytes& bytes = *photo.bytes;
    ASSERT_GT(bytes.size(), 100u);

    ASSERT_EQ(read(OP_GetObjectInfo, {handle}), RC_OK);
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_objectinfo(info, MTPPROTOCOL_Standard, handle, data, offset));
    EXPECT_EQ(info.storage_id, CARD1);
    EXPECT_EQ(info.format, FMT_EXIF_JPEG);
    EXPECT_EQ(info.num_bytes, bytes.size());
    EXPECT_EQ(text_of(info.filename), "capture.jpg");
    EXPECT_EQ(info.capture_date.hour, 10);
    mtpobjectinfo_free(info);

    ASSERT_EQ(read(OP_GetObject, {handle}), RC_OK);
    EXPECT_EQ(payload(), bytes);
    EXPECT_EQ(read(OP_GetObject, {handle + 100}), RC_InvalidObjectHandle);
    EXPECT_EQ(read(OP_GetObjectInfo, {0}), RC_InvalidObjectHandle);

    struct Case {
        u32 offset, max;
        u16 response;
        u32 sent;
    };
    const u32 size = u32(bytes.size());
    const Case cases[] = {
        {0, 100, RC_OK, 100},
        {size - 10, 100, RC_OK, 10},
        {size, 100, RC_OK, 0},
        {size + 1, 100, RC_InvalidParameter, 0},
        {5, 0xFFFFFFFF, RC_OK, size - 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " max " << c.max);
        ASSERT_EQ(read(OP_GetPartialObject, {handle, c.offset, c.max}), c.response);
        if (c.response != RC_OK) continue;
        ASSERT_EQ(response.count, 1u);
        EXPECT_EQ(response.values[0], c.sent);
        EXPECT_EQ(payload(), Bytes(bytes.begin() + c.offset, bytes.begin() + c.offset + c.sent));
    }
}

TEST_F(TestCameraTest, DeletingAndFormattingChangeTheCardAndItsFreeSpace) {
    add_cards();
    const u32 kept = camera.addObject(test_object_bytes(Bytes(1000, 7), "KEEP.JPG"));
    TestObject locked = test_object_bytes(Bytes(10, 7), "LOCK.JPG");
    locked.info.protection = 1;
    const u32 protected_handle = camera.addObject(locked);
    EXPECT_EQ(camera.storage(CARD1)->free_bytes, (1u << 20) - 1010);

    struct Case {
        u32 handle;
        u16 response;
    };
    const Case cases[] = {{999, RC_InvalidObjectHandle},
                          {protected_handle, RC_ObjectWriteProtected},
                          {kept, RC_OK},
                          {kept, RC_InvalidObjectHandle}};
    for (const Case& c : cases)
        EXPECT_EQ(command(OP_DeleteObject, {c.handle}), c.response) << c.handle;
    EXPECT_FALSE(camera.object(kept));
    EXPECT_EQ(camera.storage(CARD1)->free_bytes, (1u << 20) - 10);

    EXPECT_EQ(command(OP_DeleteObject, {0xFFFFFFFF, 0}), 0x2012)
        << "a protected object stays: partial deletion";
    camera.addObject(test_object_bytes(Bytes(5, 1), "X.JPG", 0));
    EXPECT_EQ(command(OP_FormatStore, {CARD1}), RC_OK);
    EXPECT_TRUE(camera.objectHandles().empty());
    EXPECT_EQ(camera.storage(CARD1)->free_bytes, 1u << 20);
    EXPECT_EQ(command(OP_FormatStore, {0x00090001}), RC_InvalidStorageID);
}

// ---- properties ----

TEST_F(TestCameraTest, PropertyDescriptionsAndValuesParseAndWritesApply) {
    add_cards();
    camera.addProperty(test_prop_enum(0x500F, MTPDATATYPE_UINT16, 400, {100, 200, 400, 800}));
    camera.addProperty(test_prop_range(0x5001, MTPDATATYPE_UINT8, 80, 0, 100, 1, 0));

    mtppropertyinfo_t prop;
    mtpprop_init(prop);
    mtpprop_set_code(prop, MTPPROTOCOL_Standard, 0x500F);
    ASSERT_EQ(read(OP_GetDevicePropDesc, {0x500F}), RC_OK);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_devicepropdesc(prop, data, offset));
    EXPECT_EQ(mtpvalue_get_int(prop.current_value), 400);
    EXPECT_EQ(mtpvalue_array_size(prop.dataset.values), 4u);

    struct Case {
        const char* name;
        u16 code;
        Bytes value;
        u16 response;
        s64 current; // of 0x500F afterwards
    };
    const Case cases[] = {
        {"listed value", 0x500F, {0x20, 0x03}, RC_OK, 800},
        {"value not listed", 0x500F, {0x2C, 0x01}, RC_InvalidDevicePropValue, 800},
        {"value too short", 0x500F, {0x64}, RC_InvalidDevicePropFormat, 800},
        {"value too long", 0x500F, {0x64, 0x00, 0x00}, RC_InvalidDevicePropFormat, 800},
        {"read-only property", 0x5001, {0x10}, RC_AccessDenied, 800},
        {"unknown property", 0xD999, {0x10}, RC_DevicePropNotSupported, 800},
        {"another listed value", 0x500F, {0x64, 0x00}, RC_OK, 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write(OP_SetDevicePropValue, {c.code}, c.value), c.response) << c.name;
        EXPECT_EQ(test_value_int(camera.property(0x500F)->current), c.current) << c.name;
    }
    EXPECT_EQ(test_value_int(camera.property(0x5001)->current), 80);

    // Each applied change was announced.
    EXPECT_EQ(pop().code, EV_DevicePropChanged);
    const mtpdeviceevent_t second = pop();
    EXPECT_EQ(second.code, EV_DevicePropChanged);
    EXPECT_EQ(second.param, 0x500Fu);
    EXPECT_FALSE(cb.has_event(cb.user));

    ASSERT_EQ(read(OP_GetDevicePropValue, {0x500F}), RC_OK);
    offset = 0;
    ASSERT_TRUE(mtpprop_read_value(prop, data, offset));
    EXPECT_EQ(mtpvalue_get_int(prop.current_value), 100);
    EXPECT_EQ(read(OP_GetDevicePropValue, {0xD999}), RC_DevicePropNotSupported);
    mtpprop_free(prop);
}

TEST_F(TestCameraTest, IgnoredWriteEndsInTheDidNotApplyPath) {
    FakeClock clock;
    camera.addProperty(test_prop_enum(0x5007, MTPDATATYPE_UINT16, 400, {280, 400, 560}));
    camera.ignorePropertyWrites(0x5007);

    mtppropertyinfo_t prop;
    mtpprop_init(prop);
    mtpprop_set_code(prop, MTPPROTOCOL_Standard, 0x5007);
    ASSERT_EQ(read(OP_GetDevicePropDesc, {0x5007}), RC_OK);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_devicepropdesc(prop, data, offset));

    ASSERT_EQ(write(OP_SetDevicePropValue, {0x5007}, {0x30, 0x02}), RC_OK) << "the camera accepts the write";
    MtpValue wanted;
    mtpvalue_set_type(wanted, MTPDATATYPE_UINT16);
    wanted.uint16 = 560;
    mtpprop_set_wanted(prop, wanted);

    ASSERT_EQ(read(OP_GetDevicePropValue, {0x5007}), RC_OK);
    offset = 0;
    ASSERT_TRUE(mtpprop_read_value(prop, data, offset));
    EXPECT_EQ(mtpprop_check_wanted(prop), 1u) << "still waiting for the value";
    clock.advance(MTP_WANTED_TIMEOUT_MS, TimeUnit::Milliseconds);
    ASSERT_EQ(read(OP_GetDevicePropValue, {0x5007}), RC_OK);
    offset = 0;
    ASSERT_TRUE(mtpprop_read_value(prop, data, offset));
    EXPECT_EQ(mtpprop_check_wanted(prop), 2u) << "the camera did not apply the value";
    EXPECT_EQ(mtpvalue_get_int(prop.current_value), 400);
    EXPECT_FALSE(cb.has_event(cb.user)) << "nothing changed, nothing announced";
    mtpvalue_free(wanted);
    mtpprop_free(prop);
}

// ---- captures and events ----

TEST_F(TestCameraTest, CaptureAddsTheFileAndQueuesItsEventsAfterTheDelay) {
    FakeClock clock;
    add_cards();
    camera.queueCapture(test_capture_file(test_camera_data("capture.jpg"), 500));
    ASSERT_EQ(command(OP_InitiateCapture, {0, 0}), RC_OK);
    const u32 capture_tid = tid;
    EXPECT_TRUE(camera.capturePending());
    EXPECT_EQ(command(OP_InitiateCapture, {0, 0}), RC_DeviceBusy);
    EXPECT_EQ(read(OP_GetObjectHandles, {0xFFFFFFFF, 0, 0}), RC_OK);
    EXPECT_TRUE(read_u32_array().empty()) << "the object appears with its event";

    clock.advance(499, TimeUnit::Milliseconds);
    EXPECT_FALSE(cb.has_event(cb.user));
    clock.advance(1, TimeUnit::Milliseconds);
    ASSERT_TRUE(cb.has_event(cb.user));
    const mtpdeviceevent_t added = pop();
    EXPECT_EQ(added.code, EV_ObjectAdded);
    const mtpdeviceevent_t complete = pop();
    EXPECT_EQ(complete.code, EV_CaptureComplete);
    EXPECT_EQ(complete.param, capture_tid);
    EXPECT_FALSE(cb.has_event(cb.user));

    ASSERT_EQ(read(OP_GetObjectInfo, {added.param}), RC_OK);
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_objectinfo(info, MTPPROTOCOL_Standard, added.param, data, offset));
    EXPECT_EQ(text_of(info.filename), "IMG_0001.JPG");
    EXPECT_EQ(info.storage_id, CARD1);
    EXPECT_TRUE(datetime_is_valid(info.capture_date));
    mtpobjectinfo_free(info);
    ASSERT_EQ(read(OP_GetObject, {added.param}), RC_OK);
    EXPECT_EQ(payload(), *test_object_file(test_camera_data("capture.jpg")).bytes);

    // Without a queued capture the default one is taken, at once.
    ASSERT_EQ(command(OP_InitiateCapture, {CARD2, 0}), RC_OK);
    EXPECT_EQ(pop().code, EV_ObjectAdded);
    EXPECT_EQ(pop().code, EV_CaptureComplete);
}

TEST_F(TestCameraTest, CaptureRefusesCardsItCannotWrite) {
    struct Case {
        const char* name;
        std::vector<TestStorageInfo> storages;
        u32 storage;
        u16 response;
    };
    const Case cases[] = {
        {"no card", {}, 0, RC_StoreNotAvailable},
        {"empty slot", {{.id = EMPTY_SLOT}}, EMPTY_SLOT, RC_StoreNotAvailable},
        {"unknown card", {{.id = CARD1}}, CARD2, RC_InvalidStorageID},
        {"read-only card", {{.id = CARD1, .access = ACCESS_ReadOnly}}, 0, RC_StoreReadOnly},
        {"full card", {{.id = CARD1, .free_bytes = 100}}, CARD1, RC_StoreFull},
        {"no image left", {{.id = CARD1, .free_images = 0}}, 0, RC_StoreFull},
        {"writable card", {{.id = CARD1, .free_images = 5}}, 0, RC_OK},
    };
    for (const Case& c : cases) {
        TestCamera cam;
        for (const TestStorageInfo& s : c.storages)
            cam.addStorage(s);
        TestCallbacks calls = cam.callbacks();
        EXPECT_EQ(calls.command(MTPPROTOCOL_Standard, OP_InitiateCapture, params_of({c.storage, 0}), response,
                                tid, calls.user),
                  c.response)
            << c.name;
        EXPECT_EQ(cam.objectHandles().size(), c.response == RC_OK ? 1u : 0u) << c.name;
    }
}

TEST_F(TestCameraTest, EventsGoOutInTheOrderTheyHappen) {
    FakeClock clock;
    add_cards();
    camera.queueEvent(0xC101, {7}, 100);
    camera.queueEvent(EV_DevicePropChanged, {0x5007});
    camera.addStorage({.id = 0x00040001}, true);
    camera.setDeviceInfo(camera.deviceInfo(), true);
    camera.addObject(test_object_bytes({1}, "A.JPG"), true);

    struct Expected {
        u16 code;
        u32 param;
    };
    const Expected now[] = {{EV_DevicePropChanged, 0x5007},
                            {EV_StoreAdded, 0x00040001},
                            {EV_DeviceInfoChanged, 0},
                            {EV_ObjectAdded, 1}};
    for (const Expected& e : now) {
        const mtpdeviceevent_t event = pop();
        EXPECT_EQ(event.code, e.code);
        EXPECT_EQ(event.param, e.param);
    }
    EXPECT_FALSE(cb.has_event(cb.user)) << "the delayed event is not due yet";
    EXPECT_EQ(camera.numQueuedEvents(), 1u);
    clock.advance(100, TimeUnit::Milliseconds);
    EXPECT_EQ(pop().code, 0xC101);
}

TEST_F(TestCameraTest, VendorOperationsAnswerThroughTheirHandlers) {
    FakeClock clock;
    add_cards();
    // Events reported by polling, as some vendors do: a count, then code and parameter per event.
    camera.setEventChannel(false);
    camera.addOperation(0x90C7, TestDirection::DataIn, [](TestCamera& cam, TestCall& call) {
        const std::vector<TestEvent> events = cam.takeEvents();
        put_u16(call.data_in, u16(events.size()));
        for (const TestEvent& e : events) {
            put_u16(call.data_in, e.code);
            put_u32(call.data_in, e.params.empty() ? 0 : e.params[0]);
        }
        return u16(RC_OK);
    });
    Bytes received;
    camera.addOperation(0x9207, TestDirection::DataOut, [&received](TestCamera&, TestCall& call) {
        received = call.data_out;
        call.response_params = {u32(call.data_out.size()), call.params.at(0)};
        return u16(RC_OK);
    });
    u32 delivered = 0;
    camera.addEvent(0xC102, [&delivered](TestCamera& cam, const TestEvent& event) {
        delivered = event.params.at(0);
        cam.setPropertyChangeEvents(false);
    });

    camera.queueCapture(test_capture_file(test_camera_data("capture.jpg"), 200));
    ASSERT_EQ(command(OP_InitiateCapture, {0, 0}), RC_OK);
    const u32 capture_tid = tid;
    camera.queueEvent(0xC102, {99});
    EXPECT_FALSE(cb.has_event(cb.user)) << "no event channel";

    ASSERT_EQ(read(0x90C7), RC_OK);
    EXPECT_EQ(payload(), (Bytes{1, 0, 0x02, 0xC1, 99, 0, 0, 0}));
    EXPECT_EQ(delivered, 99u) << "the event's handler ran when it was delivered";
    clock.advance(200, TimeUnit::Milliseconds);
    ASSERT_EQ(read(0x90C7), RC_OK);
    EXPECT_EQ(payload(), (Bytes{2, 0, 0x02, 0x40, 1, 0, 0, 0, 0x0D, 0x40, u8(capture_tid), 0, 0, 0}));

    ASSERT_EQ(write(0x9207, {5}, {1, 2, 3}), RC_OK);
    EXPECT_EQ(received, (Bytes{1, 2, 3}));
    ASSERT_EQ(response.count, 2u);
    EXPECT_EQ(response.values[0], 3u);
    EXPECT_EQ(response.values[1], 5u);
    const mtpheader_t* header = mtpbuffer_header(data);
    EXPECT_EQ(header->type, MTPCONTAINER_Data) << "the camera's transport fills the data-out header";
    EXPECT_EQ(header->code, 0x9207);
    EXPECT_EQ(header->transaction_id, tid);
}

// ---- faults ----

TEST_F(TestCameraTest, FaultsChangeTheAnswerOfChosenCalls) {
    add_cards();
    const u32 handle = camera.addObject(test_object_file(test_camera_data("capture.jpg")));
    const u64 size = camera.object(handle)->bytes->size();
    struct Case {
        const char* name;
        TestFault fault;
        std::vector<u16> responses; // of three GetObject calls in a row
        std::vector<u64> payloads;  // their payload sizes
        bool header;                // the last call's buffer holds a container
    };
    const Case cases[] = {
        {"busy once",
         {.operation = OP_GetObject, .response = RC_DeviceBusy},
         {RC_DeviceBusy, RC_OK, RC_OK},
         {0, size, size},
         true},
        {"general error on the second call",
         {.operation = OP_GetObject, .after = 1, .response = RC_GeneralError},
         {RC_OK, RC_GeneralError, RC_OK},
         {size, 0, size},
         true},
        {"session lost for good",
         {.operation = 0, .times = -1, .response = RC_SessionNotOpen},
         {RC_SessionNotOpen, RC_SessionNotOpen, RC_SessionNotOpen},
         {0, 0, 0},
         true},
        {"short data twice",
         {.operation = OP_GetObject, .times = 2, .data = TestDataPhase::Short, .data_bytes = 100},
         {RC_OK, RC_OK, RC_OK},
         {100, 100, size},
         true},
        {"empty data phase",
         {.operation = OP_GetObject, .times = 3, .data = TestDataPhase::Empty},
         {RC_OK, RC_OK, RC_OK},
         {0, 0, 0},
         true},
        {"no data at all",
         {.operation = OP_GetObject, .times = 3, .data = TestDataPhase::Missing},
         {RC_OK, RC_OK, RC_OK},
         {0, 0, 0},
         false},
        {"another operation's fault",
         {.operation = OP_GetObjectInfo, .response = RC_DeviceBusy},
         {RC_OK, RC_OK, RC_OK},
         {size, size, size},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.clearFaults();
        camera.addFault(c.fault);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(read(OP_GetObject, {handle}), c.responses[i]) << "call " << i;
            EXPECT_EQ(mtpbuffer_payload_size(data), c.payloads[i]) << "call " << i;
        }
        EXPECT_EQ(mtpbuffer_header(data) != nullptr, c.header);
    }
}

TEST_F(TestCameraTest, ShortDataSetFailsTheProgramsParser) {
    add_cards();
    TestObject photo = test_object_bytes(Bytes(10, 1), "DSC_0001.JPG");
    const u32 handle = camera.addObject(photo);
    // The ObjectInfo ends inside the file name.
    camera.addFault({.operation = OP_GetObjectInfo, .data = TestDataPhase::Short, .data_bytes = 55});
    ASSERT_EQ(read(OP_GetObjectInfo, {handle}), RC_OK);
    EXPECT_EQ(mtpbuffer_payload_size(data), 55u);
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    u64 offset = 0;
    EXPECT_FALSE(mtpbuffer_read_objectinfo(info, MTPPROTOCOL_Standard, handle, data, offset));
    mtpobjectinfo_free(info);
}

TEST_F(TestCameraTest, DelaysRunOnTheInjectedClock) {
    FakeClock clock;
    camera.useFakeClock(clock);
    add_cards();
    camera.queueCapture(test_capture_file(test_camera_data("capture.jpg"), 150));
    ASSERT_EQ(command(OP_InitiateCapture, {0, 0}), RC_OK);
    camera.addFault({.operation = OP_GetStorageIDs, .delay_ms = 200});
    const u64 before = clock.now();
    ASSERT_EQ(read(OP_GetStorageIDs), RC_OK);
    EXPECT_EQ(clock.now() - before, time_to_ticks(200, TimeUnit::Milliseconds));
    EXPECT_TRUE(cb.has_event(cb.user)) << "the capture came due while the camera was slow";
}

TEST_F(TestCameraTest, DisconnectEndsEveryOperationUntilReconnected) {
    add_cards();
    const u32 handle = camera.addObject(test_object_file(test_camera_data("capture.jpg")));
    camera.queueEvent(EV_DevicePropChanged, {0x5007});
    camera.addFault(
        {.operation = OP_GetObject, .data = TestDataPhase::Short, .data_bytes = 64, .disconnect = true});

    EXPECT_EQ(read(OP_GetObject, {handle}), RC_GeneralError);
    EXPECT_EQ(mtpbuffer_payload_size(data), 64u) << "what arrived before the camera vanished";
    EXPECT_FALSE(camera.isConnected());
    EXPECT_FALSE(cb.has_event(cb.user));
    EXPECT_EQ(read(OP_GetDeviceInfo), RC_GeneralError);
    EXPECT_EQ(mtpbuffer_payload_size(data), 0u);
    EXPECT_EQ(command(OP_DeleteObject, {handle}), RC_GeneralError);
    EXPECT_EQ(write(OP_SetDevicePropValue, {0x5007}, {1, 0}), RC_GeneralError);
    EXPECT_TRUE(camera.object(handle)) << "nothing reached the camera";

    camera.reconnect();
    ASSERT_EQ(read(OP_GetObject, {handle}), RC_OK);
    EXPECT_EQ(tid, 1u);
    EXPECT_EQ(mtpbuffer_payload_size(data), camera.object(handle)->bytes->size());
    EXPECT_FALSE(cb.has_event(cb.user)) << "queued events went with the connection";
}

// ---- trigger latches ----

class TestCameraLatchTest : public TestCameraTest {
protected:
    void SetUp() override {
        TestCameraTest::SetUp();
        latches.open();
        add_cards();
    }
    void TearDown() override {
        latches.cancelAllLatches();
        latches.close();
        TestCameraTest::TearDown();
    }
    TransportContext latches;
};

TEST_F(TestCameraLatchTest, CancelledLatchHoldsTheCommandBack) {
    ASSERT_TRUE(latches.engageLatch(3));
    ASSERT_TRUE(latches.cancelLatch(3));
    cb.engage_latch(3, cb.user);
    EXPECT_EQ(command(OP_InitiateCapture, {0, 0}), RC_TriggerLatchCancelled);
    EXPECT_TRUE(camera.objectHandles().empty()) << "the camera never saw the command";
    const TestTransaction last = camera.transactions().back();
    EXPECT_EQ(last.latch, 3);
    EXPECT_FALSE(last.executed);

    EXPECT_EQ(command(OP_InitiateCapture, {0, 0}), RC_OK) << "a latch holds one command only";

    // A write is completed even when its latch is cancelled; a read drops the latch.
    camera.addProperty(test_prop_value(0xD100, MTPDATATYPE_UINT8, 0));
    cb.engage_latch(3, cb.user);
    EXPECT_EQ(write(OP_SetDevicePropValue, {0xD100}, {5}), RC_OK);
    EXPECT_EQ(test_value_int(camera.property(0xD100)->current), 5);
    cb.engage_latch(3, cb.user);
    EXPECT_EQ(read(OP_GetStorageIDs), RC_OK);
    EXPECT_EQ(camera.transactions().back().latch, -1);
}

TEST_F(TestCameraLatchTest, ReleasedLatchLetsTheWaitingCommandThrough) {
    ASSERT_TRUE(latches.engageLatch(7));
    std::atomic<u16> result{0};
    std::thread latch_thread([&] {
        mtpparams_t out;
        u32 id = 0;
        cb.engage_latch(7, cb.user);
        result = cb.command(MTPPROTOCOL_Standard, OP_InitiateCapture, params_of({0, 0}), out, id, cb.user);
    });
    // The command waits in the latch without holding the camera: the test thread can still use it.
    camera.queueEvent(EV_StoreAdded, {CARD1});
    EXPECT_EQ(result.load(), 0);
    ASSERT_TRUE(latches.releaseLatch(7));
    latch_thread.join();
    EXPECT_EQ(result.load(), RC_OK);
    EXPECT_EQ(camera.objectHandles().size(), 1u);
    EXPECT_EQ(camera.transactions().back().latch, 7);
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

using namespace ptp;
using qm::test::text_of;

TEST_F(TestCameraTest, ChosenDeviceInfoListsAreKeptTo) {
    camera.addStorage(TestStorageInfo{});
    camera.addProperty(test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 560}));
    camera.addProperty(test_prop_enum(0x500D, MTPDATATYPE_UINT32, 40, {40, 4000}));
    Bytes value;
    put_u16(value, 280);
    struct Case {
        const char* what;
        std::optional<std::vector<u16>> operations;
        std::optional<std::vector<u16>> properties;
        u16 get_desc;  // GetDevicePropDesc of FNumber
        u16 set_value; // SetDevicePropValue of FNumber
        u16 storages;  // GetStorageIDs
    };
    const Case cases[] = {
        {"lists filled by the camera", std::nullopt, std::nullopt, RC_OK, RC_OK, RC_OK},
        {"operations chosen", std::vector<u16>{OP_GetDevicePropDesc}, std::nullopt, RC_OK,
         RC_OperationNotSupported, RC_OperationNotSupported},
        {"properties chosen", std::nullopt, std::vector<u16>{0x500D}, RC_DevicePropNotSupported,
         RC_DevicePropNotSupported, RC_OK},
        {"both chosen", std::vector<u16>{OP_GetDevicePropDesc, OP_SetDevicePropValue},
         std::vector<u16>{0x5007}, RC_OK, RC_OK, RC_OperationNotSupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDeviceInfo info;
        info.operations = c.operations;
        info.properties = c.properties;
        camera.setDeviceInfo(info);
        EXPECT_EQ(read(OP_GetDeviceInfo), RC_OK) << "always answered";
        EXPECT_EQ(read(OP_GetDevicePropDesc, {0x5007}), c.get_desc);
        EXPECT_EQ(write(OP_SetDevicePropValue, {0x5007}, value), c.set_value);
        EXPECT_EQ(read(OP_GetStorageIDs), c.storages);
        EXPECT_EQ(command(OP_OpenSession, {1}), RC_SessionAlreadyOpen) << "always answered";
    }
}

} // namespace
} // namespace qm::test
