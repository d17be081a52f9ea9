// The road of simulated shots with the Nikon driver: simulated cameras opened over the transport
// with AutoConnect on, a folder of JPEGs made by cjpeg, a catalogue file, the fake tick clock and
// recorded sleeps; the test plays the camera thread and a download thread.
#include "qm/camera/camerafields.h"
#include "qm/camera/cameracontext.h"
#include "qm/cameratransport/testtransport.h"
#include "qm/cameratransport/transport.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/core/msgnode.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "simcamera.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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

namespace {} // namespace

// Plays simulated shots through the product, from the connect to the saved file and the catalogue
// row. SetUp writes the photo folder, the camera options and the catalogue schema into a temporary
// folder. The tests then either drive single cameras with open() and cycle(), or run a transport
// manager with manager_cycle(), where pool threads do the downloads. Busy times follow the fake
// clock, so a shot becomes ready when a test advances m_clock, while waits for pool threads use
// real time. Options, catalogue and back ends are shared process state: TearDown drops the cameras
// first and then closes the contexts they work with.
class SimulatedRoadTest : public CoreTest {
protected:
    // A failed ASSERT in here returns early and gtest then skips the test body but still runs
    // TearDown, so TearDown has to cope with a setup that stopped half way.
    void SetUp() override {
        CoreTest::SetUp();
        // Keys, per-thread protocol state and cached files live until the runtime ends.
        allowLiveBlocks();
        MtpContext().close();
        // Three JPEGs made by cjpeg: the photo folder's files a, b, c in sorted order.
        const char* names[] = {"a.jpg", "b.jpg", "c.jpg"};
        // cjpeg does not create the folder of its -outfile, so the folder must exist before the
        // loop.
        ASSERT_TRUE(filesys_mkdir(m_folder.file("jpegs").c_str()));
        for (int i = 0; i < 3; ++i) {
            // The images differ in width (32, 40, 48) and in green (0, 40, 80), so their JPEG
            // bytes differ and a later byte comparison can tell which source file a download took.
            ASSERT_TRUE(
                m_folder.write("ppm/" + std::to_string(i) + ".ppm", ppm(32 + i * 8, 24, 200, 40 * i, 90)));
            const ChildResult made = run_child({"cjpeg", "-quality", "90", "-outfile",
                                                m_folder.file(std::string("jpegs/") + names[i]),
                                                m_folder.file("ppm/" + std::to_string(i) + ".ppm")});
            ASSERT_EQ(made.status, 0) << made.err;
            // Appended in name order, which is the order in which the simulated camera picks
            // files: handle h takes m_sources[h % 3].
            m_sources.push_back(m_folder.file(std::string("jpegs/") + names[i]));
        }
        set_key("qmcamera.test_photo_path", m_folder.file("jpegs"), "");
        set_key("qmcamera.transport_backend", "ICC", "USB"); // no real USB bus in the tests
        CameraContext options(true);
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msgbuilder_begin(builder, 4096, MSGDATATYPE_Object);
        msgbuilder_add_str(builder, CAMFIELD_DownloadPath, String(m_folder.file("photos").c_str()));
        msgbuilder_add_str(builder, CAMFIELD_FallbackPath, String(m_folder.file("fallback").c_str()));
        // With this option on, the tests expect the PTP device to be open as soon as
        // transport_open returns, without a separate connect request.
        msgbuilder_add_bool(builder, CAMFIELD_AutoConnect, true);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgbuilder_end(builder, &msg));
        // The options are read straight out of the built message, so this call comes before the
        // builder is unlocked and terminated.
        CameraContext().setOptions(msg_data(msg));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(dbPath().c_str())));
        // The tables are created in a real file because the tests read and change the catalogue
        // from outside, with a sqlite3 child process on dbPath().
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        // Installing the built-in back ends fills just the types that have none, so whatever an
        // earlier test left for the Test type is removed first.
        transport_install_backend(TRANSPORTTYPE_Test, nullptr);
        transport_install_builtin_backends();
    }
    void TearDown() override {
        // The SimCamera destructors close their device and transport, which has to happen while
        // the camera, schema and protocol contexts below are still open.
        m_cameras.clear();
        transport_install_backend(TRANSPORTTYPE_Test, nullptr);
        set_key("qmcamera.test_photo_path", "", "");
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        // Keys and thread state stay until the runtime ends, so records are judged by the
        // runtime's final memory report: every device and object record must be gone.
        testing::internal::CaptureStdout();
        // The base teardown prints the memory report to standard output, hence the capture around
        // this one call.
        CoreTest::TearDown();
        const std::string report = testing::internal::GetCapturedStdout();
        // The leading comma and space matter: ", 10 leaks" does not contain ", 0 leaks", while a
        // search for "0 leaks" would accept it. On a failure the last 2000 characters of the
        // report are shown.
        EXPECT_NE(report.find(", 0 leaks"), std::string::npos)
            << report.substr(report.size() > 2000 ? report.size() - 2000 : 0);
    }

    std::string dbPath() const { return m_folder.file("catalogue.sqlite"); }

    // Opens simulated camera `index` as detection would offer it.
    SimCamera& open(s32 index) {
        // Held by pointer, so that the references handed out for earlier cameras stay valid when
        // the vector grows. They end with TearDown.
        m_cameras.push_back(std::make_unique<SimCamera>());
        SimCamera& camera = *m_cameras.back();
        pnpid_t id;
        pnpid_init(id);
        id.type = TRANSPORTTYPE_Test;
        // Six ports are shared out by index: camera 7 gets port 1, path "test07" and uid
        // "TEST_1_7_linux". The uid must keep this form, because it comes back as the camera's
        // serial number.
        id.port = u32(index % 6);
        string_format(id.path, "test%02d", index);
        string_format(id.uid, "TEST_%d_%d_linux", index % 6, index);
        EXPECT_TRUE(transport_open(camera.transport, id, camera.device)) << "test" << index;
        pnpid_term(id);
        return camera;
    }
    // One update cycle of the camera thread, polling at once.
    static void cycle(mtpdevice_t& device) {
        // The fake clock stands still between two cycles, so a running poll timer would hold back
        // the next poll.
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }

    // Being members, the clock and the sleep recorder are in place before SetUp runs, so timers
    // started by a test read the fake ticks.
    FakeClock m_clock;
    SleepRecorder m_sleeps;
    TempDir m_folder;
    std::vector<std::string> m_sources;
    std::vector<std::unique_ptr<SimCamera>> m_cameras;
};

// Four shots with three source files make the choice of file wrap round: handles 1, 2, 3 and 4
// take b, c, a and b. The single camera is driven by hand, with the test's own thread standing in
// for the camera thread.
TEST_F(SimulatedRoadTest, AShotGoesFromTheShutterToItsFileAndTheCardCopyIsDeleted) {
    LogCapture log(LOGCATEGORY_Camera);
    SimCamera& camera = open(0);
    mtpdevice_t& device = camera.device;
    ASSERT_TRUE(device.is_open) << "AutoConnect" << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Nikon Z 6 III (Nikon)"), 1u) << log.text();

    // The driver's choices for this body.
    EXPECT_EQ(device.hooks.poll_events, &mtp_nikon_poll_events);
    // The driver mixes hooks: the simulated body offers Nikon operations for events, readiness and
    // autofocus, while capture, download and storage go through the generic functions.
    EXPECT_EQ(device.hooks.capture, &mtp_generic_capture);
    EXPECT_EQ(device.hooks.autofocus, &mtp_nikon_autofocus);
    EXPECT_EQ(device.hooks.download_object, &mtp_generic_download_object);
    EXPECT_EQ(device.hooks.query_storage, &mtp_generic_query_storage);
    EXPECT_EQ(device.camera.num_cards, 1u);
    // One cycle runs before the storage is checked. The Disk mode found here is what later marks a
    // queued download for deletion from the card.
    cycle(device);
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Storage].value.cstr, "Disk");
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    mtp_device_reset_counters(device);

    for (u32 shot = 1; shot <= 4; ++shot) {
        SCOPED_TRACE("shot " + std::to_string(shot));
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), s32(shot)));
        // Device_Busy until 200 ms have passed on the tick clock.
        for (int i = 0; i < 3; ++i) {
            // Three steps of 60 ms reach 180 ms, still inside the 200 ms the capture takes. The 20
            // ms after the check below bring it to exactly 200.
            m_clock.advance(60, TimeUnit::Milliseconds);
            cycle(device);
        }
        EXPECT_TRUE(array_is_empty(device.pending_downloads)) << "a photo before the camera was ready";
        m_clock.advance(20, TimeUnit::Milliseconds);
        // The camera keeps its new photo back until a device-ready poll has been answered OK, so
        // the ready answer and the event may need separate cycles. Four is the limit, and the loop
        // ends as soon as a download is queued.
        for (int i = 0; i < 4 && array_is_empty(device.pending_downloads); ++i)
            cycle(device);
        ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
        const mtpdevicedownload_t queued = array_get(device.pending_downloads, 0);
        mtpobject_t* photo = queued.object;
        EXPECT_EQ(mtpobject_info(*photo).handle, shot);
        EXPECT_STREQ(mtpobject_info(*photo).filename.cstr, ("TEST_" + std::to_string(shot) + ".jpg").c_str());
        EXPECT_TRUE(queued.delete_after_download) << "Storage Disk deletes the card copy";

        // The download gets a thread with a runtime context of its own, like a pool thread. It is
        // joined at once, so the device is not used by two threads at the same time.
        std::thread download([&] {
            context_init();
            mtp_device_download_next(device);
            context_term();
        });
        download.join();
        ASSERT_TRUE(photo->is_saved) << log.text();
        const std::string source = m_sources[shot % m_sources.size()];
        // cmp exits with 0 only for identical bytes, so this proves both the right source file and
        // a complete copy.
        const ChildResult same = run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, source});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        EXPECT_FALSE(photo->exists) << "the delete after the download was not answered OK";
        cycle(device);
        mtp_device_reset_counters(device);
    }
}

// Same start as a normal shot, but the photo serves to identify the camera and must leave neither
// a queued download nor an object behind.
TEST_F(SimulatedRoadTest, AnIdentifyShotIsDiscarded) {
    SimCamera& camera = open(1);
    mtpdevice_t& device = camera.device;
    ASSERT_TRUE(device.is_open);
    cycle(device);
    mtp_device_reset_counters(device);
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_identify(device, 9));
    m_clock.advance(200, TimeUnit::Milliseconds);
    // identify_pending drops once the shot has been dealt with. The limit of six cycles turns a
    // shot that is never reported into a failure instead of a hang.
    for (int i = 0; i < 6 && device.identify_pending; ++i)
        cycle(device);
    EXPECT_FALSE(device.identify_pending) << log.text();
    EXPECT_TRUE(array_is_empty(device.pending_downloads)) << "an identify photo is not downloaded";
    EXPECT_TRUE(array_is_empty(device.objects_list)) << "an identify photo is not kept";
    EXPECT_EQ(device.fatal_errors, 0) << log.text();
}

TEST_F(SimulatedRoadTest, ThreeCamerasGetThreeCameraRows) {
    // The cameras stay open side by side in m_cameras. Each one is stored under the serial number
    // from its device info, such as TEST_2_2_linux for index 2.
    for (s32 i = 0; i < 3; ++i)
        ASSERT_TRUE(open(i).device.is_open);
    const ChildResult rows =
        run_sqlite3(dbPath(), "SELECT serial_number FROM cameras ORDER BY serial_number");
    EXPECT_EQ(rows.status, 0) << rows.err;
    EXPECT_EQ(rows.out, "TEST_0_0_linux\nTEST_1_1_linux\nTEST_2_2_linux\n");
}

// ---- through the transport manager ----

namespace {

// The camera thread's loop without the camera server: update, per-device cycle, replies.
void manager_cycle(trmanager_t* manager) {
    trmanager_update(manager);
    for (auto& [key, device] : trmanager_devices(manager)) {
        // A device is unavailable while a pool thread works on its download. Touching its timer or
        // state here would race with that thread.
        if (!trdevice_is_available(device)) continue;
        timer_stop(trdevice_mtp(device).poll_timer);
        trdevice_update(device, manager);
        trdevice_post_update(device, manager);
    }
    msg_poll(1, TimeUnit::Milliseconds);
}

// The number of captured lines of the level whose message holds the text.
size_t containing(LogCapture& log, u32 level, const std::string& text) {
    // Looks for a part of the message, because the texts asked for start at the "]" that closes a
    // prefix. A line counts once, however often it holds the text.
    size_t n = 0;
    for (const std::string& message : log.messages(level))
        n += message.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::vector<std::string> paths_of(array_t<trdevice_t>& devices) {
    std::vector<std::string> out;
    for (const trdevice_t& device : devices)
        out.push_back(string_cstr(trdevice_pnpid(device).path));
    // Sorted, so that comparisons do not depend on the order in which the manager lists its
    // devices.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// Download pools belong to ports, and ports are index % 6. Eight cameras therefore fill ports 0 to
// 5 once and ports 0 and 1 a second time, which is why just those two pools start a second thread.
TEST_F(SimulatedRoadTest, EightCamerasDownloadOnPoolThreadsAndLoweringTheCountReportsThreeOnce) {
    set_key("qmcamera.num_test_devices", "8", "0");
    trmanager_t* manager = trmanager_create();
    ASSERT_NE(manager, nullptr);
    trmanager_open(manager);
    LogCapture log(LOGCATEGORY_Camera);
    manager_cycle(manager);
    ASSERT_EQ(trmanager_devices(manager).size(), 8u) << log.text();
    for (auto& [key, device] : trmanager_devices(manager)) {
        ASSERT_TRUE(trdevice_mtp(device).is_open) << key;
        ASSERT_TRUE(mtp_device_capture(trdevice_mtp(device), String("shoot"), 100)) << key;
    }
    m_clock.advance(200, TimeUnit::Milliseconds);
    // Every camera reports its photo, which a pool thread downloads and saves.
    auto all_saved = [&] {
        for (auto& [key, device] : trmanager_devices(manager)) {
            // Availability is tested before the object list is read, since a pool thread may still
            // be changing the list of an unavailable device.
            if (!trdevice_is_available(device)) return false;
            const mtpdevice_t& mtp = trdevice_mtp(device);
            if (array_size(mtp.objects_list) != 1 || !array_get(mtp.objects_list, 0)->is_saved) return false;
        }
        return true;
    };
    // The downloads run on the pool threads: cycle until all are saved (at most 60 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline is taken from the real steady clock. The fake clock does not move in this loop,
    // so a limit measured on it would never be reached.
    while (!all_saved() && std::chrono::steady_clock::now() < deadline)
        manager_cycle(manager);
    ASSERT_TRUE(all_saved()) << log.text();
    for (int pool = 0; pool < 6; ++pool) {
        EXPECT_EQ(log.count(LOGLEVEL_Info, "starting download thread[0] for port: " + std::to_string(pool)),
                  1u)
            << log.text();
    }
    EXPECT_EQ(log.count(LOGLEVEL_Info, "starting download thread[1] for port: 0"), 1u)
        << "test06 shares port 0";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "starting download thread[1] for port: 1"), 1u)
        << "test07 shares port 1";

    set_key("qmcamera.num_test_devices", "5", "0");
    // Detection is spaced out on the tick clock, so the lowered count is noticed after this step.
    // The highest indexes go first: from 8 to 5 the cameras 05, 06 and 07 are lost.
    m_clock.advance(2, TimeUnit::Seconds);
    manager_cycle(manager);
    EXPECT_EQ(trmanager_devices(manager).size(), 5u);
    // Lost devices are closed one per update.
    std::vector<std::string> reported;
    // Five rounds for three lost cameras leave room for a repeated report to show up. The pending
    // list is cleared after every reading, so a path collected twice would have been reported
    // twice.
    for (int i = 0; i < 5; ++i) {
        for (const std::string& path : paths_of(trmanager_pending_disconnect(manager)))
            reported.push_back(path);
        trmanager_clear_pending_disconnect(manager);
        manager_cycle(manager);
    }
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"test05", "test06", "test07"}));
    trmanager_close(manager);
    trmanager_free(manager);
    set_key("qmcamera.num_test_devices", "0", "0");
}

TEST_F(SimulatedRoadTest, CloseWaitsForARunningDownloadToComplete) {
    // A real simulated transfer time: 6 MiB at 30 MiB/s, 200 ms.
    time_set_sleeper(nullptr);
    ASSERT_TRUE(m_folder.write("big/photo.jpg", std::string(6u << 20, '\x33')));
    // The folder now holds a single file, so handle 1 picks it (1 % 1 = 0) instead of one of the
    // small JPEGs.
    set_key("qmcamera.test_photo_path", m_folder.file("big"), "");
    set_key("qmcamera.num_test_devices", "1", "0");
    trmanager_t* manager = trmanager_create();
    ASSERT_NE(manager, nullptr);
    trmanager_open(manager);
    manager_cycle(manager);
    ASSERT_EQ(trmanager_devices(manager).size(), 1u);
    trdevice_t device{};
    // The copy refers to the same device as the manager's entry: a capture started through it is
    // carried on by manager_cycle. It is a reference of its own and is released before the manager
    // closes.
    trdevice_copy(device, trmanager_devices(manager).begin()->second);
    mtpdevice_t& mtp = trdevice_mtp(device);
    ASSERT_TRUE(mtp_device_capture(mtp, String("shoot"), 100));
    m_clock.advance(200, TimeUnit::Milliseconds);
    // Cycles until a pool thread has taken the device. The transfer takes 200 ms of real time, so
    // it is still running when the close below begins.
    for (int i = 0; i < 10 && trdevice_is_available(device); ++i)
        manager_cycle(manager);
    ASSERT_FALSE(trdevice_is_available(device)) << "the download was not handed to a pool thread";
    trdevice_release(device);
    LogCapture log(LOGCATEGORY_Camera);
    trmanager_close(manager);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "waiting for pending downloads to complete: 1"), 1u) << log.text();
    EXPECT_EQ(TransportContext().numPinnedDevices(), 0u);
    trmanager_free(manager);
    set_key("qmcamera.num_test_devices", "0", "0");
    // The photo was saved whole before the close returned.
    std::vector<std::uintmax_t> sizes;
    // With an error code, a missing folder gives an empty iteration instead of an exception, and
    // the size comparison then reports the failure.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder.file("photos"), ec)) {
        if (entry.is_regular_file()) sizes.push_back(entry.file_size());
    }
    EXPECT_EQ(sizes, std::vector<std::uintmax_t>{6u << 20});
}

// The simulated camera refuses to list its card (GetObjectHandles answers General_Error). A photo the
// catalogue still has on the camera (shot before a crash, never saved) makes the relink list the
// card at every connect: the refusal is no communication failure, so the camera is not reopened
// again and again, it takes the next Shoot, and the photo's row stays as it was.
TEST_F(SimulatedRoadTest, ACardThatCannotBeListedAtConnectLeavesTheCameraShootingAndTheCatalogueAsItWas) {
    set_key("qmcamera.num_test_devices", "1", "0");
    auto open_manager = [] {
        trmanager_t* manager = trmanager_create();
        // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
        // returns the manager. Callers check the pointer themselves.
        EXPECT_NE(manager, nullptr);
        if (manager) trmanager_open(manager);
        return manager;
    };
    auto close_manager = [](trmanager_t* manager) {
        trmanager_close(manager);
        trmanager_free(manager);
    };
    // The first run gives the camera its row.
    trmanager_t* manager = open_manager();
    ASSERT_NE(manager, nullptr);
    manager_cycle(manager);
    ASSERT_EQ(trmanager_devices(manager).size(), 1u);
    // The relink belongs to a connect, so the first run ends here and the second starts with the
    // photo row already in place.
    close_manager(manager);
    // The SELECT takes the camera id from the cameras table. With one simulated camera this
    // inserts one row, marked as on the camera and not saved, which is what the relink looks for.
    const std::string insert =
        "INSERT INTO photos (uuid, camera_id, location, original_name, original_path, computed_name, "
        "storage_id, is_saved) SELECT 'shot-before-the-kill', id, 'Camera', 'TEST_7.jpg', 'TEST_7.jpg', "
        "'TWP_7', 65537, 0 FROM cameras;";
    const ChildResult inserted = run_sqlite3(dbPath(), insert);
    ASSERT_EQ(inserted.status, 0) << inserted.err;

    LogCapture log(LOGCATEGORY_Camera);
    manager = open_manager();
    ASSERT_NE(manager, nullptr);
    // A few detection passes, two seconds apart: the relink runs in the first cycles.
    for (int pass = 0; pass < 4; ++pass) {
        for (int i = 0; i < 5; ++i)
            manager_cycle(manager);
        m_clock.advance(2, TimeUnit::Seconds);
    }
    manager_cycle(manager);
    // Exactly one relink line in 21 cycles over 8 simulated seconds shows that the camera was
    // connected once. The refused listing counts as 0 objects, and the warning below tells it
    // apart from an empty card.
    EXPECT_EQ(containing(log, LOGLEVEL_Info, "] relink: 1 photos in database, 0 objects on card"), 1u)
        << log.text();
    EXPECT_EQ(containing(log, LOGLEVEL_Warning,
                         "] the camera did not list its card; photos in the catalogue stay as they are"),
              1u)
        << log.text();
    EXPECT_EQ(containing(log, LOGLEVEL_Info, "] attempting to reopen transport"), 0u) << log.text();
    EXPECT_EQ(containing(log, LOGLEVEL_Error, "] communication issues detected"), 0u) << log.text();
    ASSERT_EQ(trmanager_devices(manager).size(), 1u);
    trdevice_t& device = trmanager_devices(manager).begin()->second;
    ASSERT_TRUE(trdevice_is_available(device));
    EXPECT_FALSE(trdevice_transport(device).needs_reopen);
    mtpdevice_t& mtp = trdevice_mtp(device);
    EXPECT_EQ(mtp.fatal_errors, 0);
    EXPECT_TRUE(mtp_device_capture(mtp, String("shoot"), 100)) << log.text();
    close_manager(manager);
    set_key("qmcamera.num_test_devices", "0", "0");
    const ChildResult row =
        run_sqlite3(dbPath(), "SELECT location, is_saved FROM photos WHERE computed_name = 'TWP_7';");
    // sqlite3 separates columns with "|", so this is the inserted location and the inserted
    // is_saved of 0, both unchanged.
    EXPECT_EQ(row.out, "Camera|0\n");
}
