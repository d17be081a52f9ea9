// What a simulated camera answers on the wire while the Nikon driver shoots, downloads and discards:
// the simulated back end is wrapped by a tap that records every operation, its first parameter and
// the answer, so the test sees the Device_Busy answers, the GetEvent poll, the download and the
// deletes themselves rather than only their effect on the PTP device. The test plays the camera
// thread and a download thread, on the fake tick clock with recorded sleeps.
#include "qm/camera/camerafields.h"
#include "qm/camera/cameracontext.h"
#include "qm/cameratransport/testtransport.h"
#include "qm/cameratransport/transport.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "simcamera.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "support/tempdir.h"
#include "testcamera/ptpcodes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::ChildResult;
using qm::test::CoreTest;
using qm::test::FakeClock;
using qm::test::LogCapture;
using qm::test::ppm;
using qm::test::run_child;
using qm::test::set_key;
using qm::test::SimCamera;
using qm::test::SleepRecorder;
using qm::test::TempDir;

namespace {

// Operation and response codes as they go over the wire; the standard operations by the test camera's names.
using namespace qm::test::ptp;
constexpr u16 OP_NikonGetEvent = 0x90C7;
constexpr u16 OP_NikonDeviceReady = 0x90C8;
constexpr u16 RESPONSE_OK = 0x2001;
constexpr u16 RESPONSE_DeviceBusy = 0x2019;

// One operation the device core sent and what the simulated camera answered.
struct Exchange {
    u16 code = 0;
    u32 param = 0; // the first parameter, 0 when there was none
    u16 answer = 0;
    bool operator==(const Exchange& other) const {
        return code == other.code && param == other.param && answer == other.answer;
    }
};

std::ostream& operator<<(std::ostream& out, const Exchange& e) {
    char text[48];
    std::snprintf(text, sizeof text, "{0x%04X(%u) -> 0x%04X}", e.code, e.param, e.answer);
    return out << text;
}

// Every exchange of every simulated camera, from any thread.
std::mutex g_wire_mutex;
std::vector<Exchange> g_wire;

void record(u16 code, const mtpparams_t& params, u16 answer) {
    std::lock_guard<std::mutex> lock(g_wire_mutex);
    g_wire.push_back({code, params.count ? params.values[0] : 0u, answer});
}

std::vector<Exchange> take_wire() {
    std::lock_guard<std::mutex> lock(g_wire_mutex);
    std::vector<Exchange> out;
    out.swap(g_wire);
    return out;
}

u16 tap_command(trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                mtpparams_t& response, u32& transaction_id) {
    const u16 answer = test_backend().command(session, protocol, code, params, response, transaction_id);
    record(code, params, answer);
    return answer;
}

u16 tap_read(trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params,
             mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data) {
    const u16 answer = test_backend().read(session, protocol, code, params, response, transaction_id, data);
    record(code, params, answer);
    return answer;
}

// The simulated back end with the tap on its operations.
const trbackend_t& tap_backend() {
    static const trbackend_t tap = [] {
        trbackend_t table = test_backend();
        table.command = &tap_command;
        table.read = &tap_read;
        return table;
    }();
    return tap;
}

std::vector<Exchange> only(const std::vector<Exchange>& wire, u16 code) {
    std::vector<Exchange> out;
    for (const Exchange& e : wire) {
        if (e.code == code) out.push_back(e);
    }
    return out;
}

class SimulatedWireTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Keys, per-thread protocol state and cached files live until the runtime ends.
        allowLiveBlocks();
        MtpContext().close();
        // Two JPEGs made by cjpeg, so photo k is file k mod 2.
        ASSERT_TRUE(filesys_mkdir(m_folder.file("jpegs").c_str()));
        for (int i = 0; i < 2; ++i) {
            const std::string source = m_folder.file("ppm/" + std::to_string(i) + ".ppm");
            ASSERT_TRUE(
                m_folder.write("ppm/" + std::to_string(i) + ".ppm", ppm(40 + i * 16, 32, 30, 150, 60 * i)));
            const std::string jpeg = m_folder.file("jpegs/" + std::string(1, char('p' + i)) + ".jpg");
            const ChildResult made = run_child({"cjpeg", "-quality", "85", "-outfile", jpeg, source});
            ASSERT_EQ(made.status, 0) << made.err;
            m_sources.push_back(jpeg);
        }
        set_key("qmcamera.test_photo_path", m_folder.file("jpegs"), "");
        CameraContext options(true);
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msgbuilder_begin(builder, 4096, MSGDATATYPE_Object);
        msgbuilder_add_str(builder, CAMFIELD_DownloadPath, String(m_folder.file("photos").c_str()));
        msgbuilder_add_str(builder, CAMFIELD_FallbackPath, String(m_folder.file("fallback").c_str()));
        msgbuilder_add_bool(builder, CAMFIELD_AutoConnect, true);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgbuilder_end(builder, &msg));
        CameraContext().setOptions(msg_data(msg));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        // The catalogue the camera rows go to.
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(m_folder.file("catalogue.sqlite").c_str())));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        transport_install_backend(TRANSPORTTYPE_Test, &tap_backend());
        take_wire();
    }
    void TearDown() override {
        m_camera.reset();
        transport_install_backend(TRANSPORTTYPE_Test, nullptr);
        set_key("qmcamera.test_photo_path", "", "");
        take_wire();
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        CoreTest::TearDown();
    }

    // Opens simulated camera 0 as detection offers it, connects it and runs its first cycle.
    mtpdevice_t& open() {
        m_camera = std::make_unique<SimCamera>();
        pnpid_t id;
        pnpid_init(id);
        id.type = TRANSPORTTYPE_Test;
        id.port = 0;
        string_format(id.path, "test%02d", 0);
        string_format(id.uid, "TEST_%d_%d_linux", 0, 0);
        EXPECT_TRUE(transport_open(m_camera->transport, id, m_camera->device));
        pnpid_term(id);
        cycle(m_camera->device);
        mtp_device_reset_counters(m_camera->device);
        take_wire();
        return m_camera->device;
    }
    // One update cycle of the camera thread, polling at once.
    static void cycle(mtpdevice_t& device) {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }

    FakeClock m_clock;
    SleepRecorder m_sleeps;
    TempDir m_folder;
    std::vector<std::string> m_sources;
    std::unique_ptr<SimCamera> m_camera;
};

} // namespace

TEST_F(SimulatedWireTest, AShotIsBusyForItsTimeThenReportedDownloadedAndDeletedWithOk) {
    mtpdevice_t& device = open();
    ASSERT_TRUE(device.is_open);
    LogCapture log(LOGCATEGORY_Camera);
    for (u32 k = 1; k <= 3; ++k) {
        SCOPED_TRACE("photo " + std::to_string(k));
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), s32(k)));
        for (int i = 0; i < 3; ++i) {
            m_clock.advance(66, TimeUnit::Milliseconds);
            cycle(device);
        }
        // 198 ms: the camera is still busy and nothing was asked about a photo.
        const std::vector<Exchange> busy = take_wire();
        EXPECT_EQ(only(busy, OP_InitiateCapture),
                  (std::vector<Exchange>{{OP_InitiateCapture, 0, RESPONSE_OK}}));
        const std::vector<Exchange> ready_while_busy = only(busy, OP_NikonDeviceReady);
        ASSERT_FALSE(ready_while_busy.empty()) << "the driver did not ask whether the camera was ready";
        for (const Exchange& e : ready_while_busy)
            EXPECT_EQ(e.answer, RESPONSE_DeviceBusy) << e;
        EXPECT_TRUE(only(busy, OP_GetObjectInfo).empty());

        m_clock.advance(2, TimeUnit::Milliseconds);
        for (int i = 0; i < 4 && array_is_empty(device.pending_downloads); ++i)
            cycle(device);
        ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
        const std::vector<Exchange> ready = take_wire();
        const std::vector<Exchange> ready_answers = only(ready, OP_NikonDeviceReady);
        ASSERT_FALSE(ready_answers.empty());
        EXPECT_EQ(ready_answers.front().answer, RESPONSE_OK) << "busy after 200 ms";
        for (const Exchange& e : only(ready, OP_NikonGetEvent))
            EXPECT_EQ(e.answer, RESPONSE_OK) << e;
        EXPECT_EQ(only(ready, OP_GetObjectInfo), (std::vector<Exchange>{{OP_GetObjectInfo, k, RESPONSE_OK}}));
        mtpobject_t* photo = array_get(device.pending_downloads, 0).object;
        EXPECT_STREQ(mtpobject_info(*photo).filename.cstr, ("TEST_" + std::to_string(k) + ".jpg").c_str());

        std::thread download([&] {
            context_init();
            mtp_device_download_next(device);
            context_term();
        });
        download.join();
        const std::vector<Exchange> fetched = take_wire();
        EXPECT_EQ(only(fetched, OP_GetObject), (std::vector<Exchange>{{OP_GetObject, k, RESPONSE_OK}}));
        EXPECT_EQ(only(fetched, OP_DeleteObject), (std::vector<Exchange>{{OP_DeleteObject, k, RESPONSE_OK}}))
            << "Storage Disk deletes the card copy once it is saved";
        ASSERT_TRUE(photo->is_saved) << log.text();
        const ChildResult same =
            run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, m_sources[k % m_sources.size()]});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        cycle(device);
        mtp_device_reset_counters(device);
        take_wire();
    }
    EXPECT_EQ(device.fatal_errors, 0) << log.text();
}

TEST_F(SimulatedWireTest, AnIdentifyShotIsDeletedFromTheCameraWithoutADownload) {
    mtpdevice_t& device = open();
    ASSERT_TRUE(device.is_open);
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_identify(device, 5));
    m_clock.advance(200, TimeUnit::Milliseconds);
    for (int i = 0; i < 6 && device.identify_pending; ++i)
        cycle(device);
    ASSERT_FALSE(device.identify_pending) << log.text();
    const std::vector<Exchange> wire = take_wire();
    EXPECT_EQ(only(wire, OP_GetObjectInfo), (std::vector<Exchange>{{OP_GetObjectInfo, 1, RESPONSE_OK}}));
    EXPECT_EQ(only(wire, OP_DeleteObject), (std::vector<Exchange>{{OP_DeleteObject, 1, RESPONSE_OK}}));
    EXPECT_TRUE(only(wire, OP_GetObject).empty()) << "an identify photo is not downloaded";

    // The next shot is a normal photo again, with the next handle.
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 6));
    m_clock.advance(200, TimeUnit::Milliseconds);
    for (int i = 0; i < 6 && array_is_empty(device.pending_downloads); ++i)
        cycle(device);
    ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
    EXPECT_EQ(mtpobject_info(*array_get(device.pending_downloads, 0).object).handle, 2u);
    EXPECT_TRUE(only(take_wire(), OP_DeleteObject).empty()) << "a photo is deleted only after its download";
    EXPECT_EQ(device.fatal_errors, 0) << log.text();
}
