#pragma once
// Support for the device tests: a fixture that runs one PTP device of the generic driver against the
// scriptable test camera, with a fresh catalogue file open on the test thread, the camera options
// open, and the tick clock faked. The camera starts with one card and the standard settings an
// ordinary body lists; a test changes the camera before calling open().

#include "qm/camera/cameracontext.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testcamera/testcamera.h"

#include <new>
#include <string>
#include <vector>

namespace qm::test {

// Codes the tests of this folder share.
constexpr u16 OP_GetObject = 0x1009;
constexpr u16 OP_DeleteObject = 0x100B;
constexpr u16 OP_GetPartialObject = 0x101B;
constexpr u16 FMT_Association = 0x3001;
constexpr u16 FMT_MOV = 0x300D;
constexpr u16 FMT_ExifJpeg = 0x3801;

// The camera's standard settings: FNumber 5.6, ExposureTime 1/250, bias 0, battery 80 %.
inline void add_standard_properties(TestCamera& camera) {
    camera.addStorage(TestStorageInfo{});
    camera.addProperty(test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 400, 560}));
    camera.addProperty(test_prop_enum(0x500D, MTPDATATYPE_UINT32, 40, {40, 4000, 25000}));
    camera.addProperty(test_prop_enum(0x5010, MTPDATATYPE_INT16, 0, {-333, 0, 333}));
    camera.addProperty(test_prop_range(0x5001, MTPDATATYPE_UINT8, 80, 0, 100, 1, 0));
}

class DeviceTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The configuration keys of the protocol context live until the runtime ends: make them
        // before counting the blocks that the test must give back.
        allowLiveBlocks();
        MtpContext().close();
        m_blocks = memory_stat(MEMSTAT_LiveBlocks);
        CameraContext options(true);
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(dbPath().c_str())));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        add_standard_properties(camera);
        mtp_device_init(device);
    }
    void TearDown() override {
        if (device.is_open) {
            mtp_device_close(device);
        }
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        if (m_count_blocks) {
            EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), m_blocks) << "the test left blocks alive";
        }
        CoreTest::TearDown();
    }
    // Starts a table's next case on a new test camera: the fixture torn down, the camera made anew
    // (no property or operation of the last case stays) and the fixture set up again. A body built
    // on the old camera is replaced, never used.
    void renew() {
        TearDown();
        camera.~TestCamera();
        new (&camera) TestCamera();
        SetUp();
    }
    bool open() {
        const TestCallbacks cb = camera.callbacks();
        return mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                               cb.engage_latch, cb.user);
    }
    // Opens and connects; fails the test when either fails.
    void connect() {
        ASSERT_TRUE(open());
        ASSERT_TRUE(mtp_device_connect(device));
    }
    std::string dbPath() const { return m_folder.file("catalogue.sqlite"); }
    // The sqlite3 tool's answer to one query on the catalogue file.
    std::string sql(const std::string& query) const {
        const ChildResult result = run_sqlite3(dbPath(), query);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    // Number of recorded calls of the operation since the last clearTransactions.
    size_t calls(u16 code) const { return camera.count(code); }

    u64 m_blocks = 0;
    // Off for tests that save photos: saved files stay in the file resource cache until the runtime
    // ends, so their leaks are judged by the runtime's final memory report instead.
    bool m_count_blocks = true;
    FakeClock clock;
    TempDir m_folder;
    TestCamera camera;
    mtpdevice_t device;
};

inline std::vector<std::string> range_of(const mtpdevice_t& device, u8 type) {
    std::vector<std::string> out;
    const stringarray_t& range = device.camera.properties[type].range;
    for (u64 i = 0; i < stringarray_size(range); ++i) {
        out.push_back(stringarray_get(range, i).cstr);
    }
    return out;
}

inline bool has_line(LogCapture& log, u32 level, const std::string& message) {
    return log.count(level, message) > 0;
}

// Runs a driver's battery update twice on a property it cannot read as a number: each time the
// battery is unknown; since the captures began no assertion was raised and `warning` is the one
// Warning logged.
inline void expect_unknown_battery(mtpdevice_t& device, void (*update)(mtpdevice_t&), LogCapture& log,
                                   const AssertCapture& asserts, const std::string& warning) {
    for (int pass = 0; pass < 2; ++pass) {
        camera_set_battery(device, POWERSOURCE_AC, 99);
        update(device);
        EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Unknown);
        EXPECT_EQ(device.camera.battery.level, 0);
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning), std::vector<std::string>{warning}) << log.text();
}

} // namespace qm::test
