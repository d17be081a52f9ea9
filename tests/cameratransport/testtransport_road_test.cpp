// The road of simulated shots with the Nikon driver: simulated cameras opened over the transport
// with AutoConnect on, a folder of JPEGs made by cjpeg, a catalogue file, the fake tick clock and
// recorded sleeps; the test plays the camera thread and a download thread.
#include "qm/camera/camerafields.h"
#include "qm/camera/cameracontext.h"
#include "qm/cameratransport/testtransport.h"
#include "qm/cameratransport/transport.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::ChildResult;
using qm::test::CoreTest;
using qm::test::FakeClock;
using qm::test::LogCapture;
using qm::test::run_child;
using qm::test::SleepRecorder;
using qm::test::TempDir;

namespace {

void set_key(const char* key, const std::string& value, const char* default_value) {
    Config holder;
    holder.bind(string_make(key), string_make(default_value));
    holder.setValue(string_make(value.c_str()));
    holder.unbind();
}

// A small binary PPM of one colour, for cjpeg.
std::string ppm(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height; ++i) {
        out.push_back(char(r));
        out.push_back(char(g));
        out.push_back(char(b));
    }
    return out;
}

// One simulated camera: its transport and PTP device.
struct SimCamera {
    transport_t transport;
    mtpdevice_t device;
    SimCamera() {
        transport_init(transport);
        mtp_device_init(device);
    }
    ~SimCamera() {
        if (device.is_open) mtp_device_close(device);
        transport_close(transport);
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        transport_term(transport);
    }
};

} // namespace

class SimulatedRoadTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Keys, per-thread protocol state and cached files live until the runtime ends.
        allowLiveBlocks();
        MtpContext().close();
        // Three JPEGs made by cjpeg: the photo folder's files a, b, c in sorted order.
        const char* names[] = {"a.jpg", "b.jpg", "c.jpg"};
        ASSERT_TRUE(filesys_mkdir(m_folder.file("jpegs").c_str()));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(
                m_folder.write("ppm/" + std::to_string(i) + ".ppm", ppm(32 + i * 8, 24, 200, 40 * i, 90)));
            const ChildResult made = run_child({"cjpeg", "-quality", "90", "-outfile",
                                                m_folder.file(std::string("jpegs/") + names[i]),
                                                m_folder.file("ppm/" + std::to_string(i) + ".ppm")});
            ASSERT_EQ(made.status, 0) << made.err;
            m_sources.push_back(m_folder.file(std::string("jpegs/") + names[i]));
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
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(dbPath().c_str())));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        transport_install_backend(TRANSPORTTYPE_Test, nullptr);
        transport_install_builtin_backends();
    }
    void TearDown() override {
        m_cameras.clear();
        transport_install_backend(TRANSPORTTYPE_Test, nullptr);
        set_key("qmcamera.test_photo_path", "", "");
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        CoreTest::TearDown();
    }

    std::string dbPath() const { return m_folder.file("catalogue.sqlite"); }

    // Opens simulated camera `index` as detection would offer it.
    SimCamera& open(s32 index) {
        m_cameras.push_back(std::make_unique<SimCamera>());
        SimCamera& camera = *m_cameras.back();
        pnpid_t id;
        pnpid_init(id);
        id.type = TRANSPORTTYPE_Test;
        id.port = u32(index % 6);
        string_format(id.path, "test%02d", index);
        string_format(id.uid, "TEST_%d_%d_linux", index % 6, index);
        EXPECT_TRUE(transport_open(camera.transport, id, camera.device)) << "test" << index;
        pnpid_term(id);
        return camera;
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
    std::vector<std::unique_ptr<SimCamera>> m_cameras;
};

TEST_F(SimulatedRoadTest, AShotGoesFromTheShutterToItsFileAndTheCardCopyIsDeleted) {
    LogCapture log(LOGCATEGORY_Camera);
    SimCamera& camera = open(0);
    mtpdevice_t& device = camera.device;
    ASSERT_TRUE(device.is_open) << "AutoConnect" << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Nikon Z 6 III (Nikon)"), 1u) << log.text();

    // The driver's choices for this body.
    EXPECT_EQ(device.hooks.poll_events, &mtp_nikon_poll_events);
    EXPECT_EQ(device.hooks.capture, &mtp_generic_capture);
    EXPECT_EQ(device.hooks.autofocus, &mtp_nikon_autofocus);
    EXPECT_EQ(device.hooks.download_object, &mtp_generic_download_object);
    EXPECT_EQ(device.hooks.query_storage, &mtp_generic_query_storage);
    EXPECT_EQ(device.camera.num_cards, 1u);
    cycle(device);
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Storage].value.cstr, "Disk");
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    mtp_device_reset_counters(device);

    for (u32 shot = 1; shot <= 4; ++shot) {
        SCOPED_TRACE("shot " + std::to_string(shot));
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), s32(shot)));
        // Device_Busy until 200 ms have passed on the tick clock.
        for (int i = 0; i < 3; ++i) {
            m_clock.advance(60, TimeUnit::Milliseconds);
            cycle(device);
        }
        EXPECT_TRUE(array_is_empty(device.pending_downloads)) << "a photo before the camera was ready";
        m_clock.advance(20, TimeUnit::Milliseconds);
        for (int i = 0; i < 4 && array_is_empty(device.pending_downloads); ++i)
            cycle(device);
        ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
        const mtpdevicedownload_t queued = array_get(device.pending_downloads, 0);
        mtpobject_t* photo = queued.object;
        EXPECT_EQ(photo->info.handle, shot);
        EXPECT_STREQ(photo->info.filename.cstr, ("TEST_" + std::to_string(shot) + ".jpg").c_str());
        EXPECT_TRUE(queued.delete_after_download) << "Storage Disk deletes the card copy";

        std::thread download([&] {
            context_init();
            mtp_device_download_next(device);
            context_term();
        });
        download.join();
        ASSERT_TRUE(photo->is_saved) << log.text();
        const std::string source = m_sources[shot % m_sources.size()];
        const ChildResult same = run_child({"cmp", photo->photo.filename.path.cstr, source});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        EXPECT_FALSE(photo->exists) << "the delete after the download was not answered OK";
        cycle(device);
        mtp_device_reset_counters(device);
    }
}

TEST_F(SimulatedRoadTest, AnIdentifyShotIsDiscarded) {
    SimCamera& camera = open(1);
    mtpdevice_t& device = camera.device;
    ASSERT_TRUE(device.is_open);
    cycle(device);
    mtp_device_reset_counters(device);
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_identify(device, 9));
    m_clock.advance(200, TimeUnit::Milliseconds);
    for (int i = 0; i < 6 && device.identify_pending; ++i)
        cycle(device);
    EXPECT_FALSE(device.identify_pending) << log.text();
    EXPECT_TRUE(array_is_empty(device.pending_downloads)) << "an identify photo is not downloaded";
    EXPECT_TRUE(array_is_empty(device.objects_list)) << "an identify photo is not kept";
    EXPECT_EQ(device.fatal_errors, 0) << log.text();
}

TEST_F(SimulatedRoadTest, ThreeCamerasGetThreeCameraRows) {
    for (s32 i = 0; i < 3; ++i)
        ASSERT_TRUE(open(i).device.is_open);
    const ChildResult rows =
        run_child({"sqlite3", dbPath(), "SELECT serial_number FROM cameras ORDER BY serial_number"});
    EXPECT_EQ(rows.status, 0) << rows.err;
    EXPECT_EQ(rows.out, "TEST_0_0_linux\nTEST_1_1_linux\nTEST_2_2_linux\n");
}
