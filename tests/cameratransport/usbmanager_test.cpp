// The USB back end under the transport manager: cameras on a fake USB bus found by hot-plug and
// detection, opened and identified over PTP on USB, their events arriving on the interrupt endpoint,
// and a pulled camera reported once.
#include "qm/camera/camerafields.h"
#include "qm/camera/cameracontext.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/cameratransport/usbtransport.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "managerfixture.h"
#include "support/childprocess.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "testcamera/fakeusbbus.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

// Runs each test with the transport manager on the USB back end and a fake bus. SetUp goes from
// settings to catalogue to manager, since the manager opens its back end from what is set by then;
// TearDown takes them down with the manager first. The bus runs on the fixture's clock, so
// advancing m_clock passes time for the bus and for the manager's throttling alike, without real
// waiting.
class UsbManagerTest : public TransportManagerTest {
protected:
    void SetUp() override {
        TransportManagerTest::SetUp();
        // Keys and per-thread protocol state live until the runtime ends.
        allowLiveBlocks();
        MtpContext().close();
        // Chosen before the manager is created, and put back to ICC in TearDown so that the USB
        // choice does not reach other tests.
        set_key("qmcamera.transport_backend", "USB", "ICC");
        CameraContext options(true);
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(m_folder.file("catalogue.sqlite").c_str())));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        // Cleared first, so that the table the tests run on is the one trmanager_create installs;
        // the first test compares its address with usb_backend().
        uninstallBackends();
        m_bus.useFakeClock(m_clock);
        m_manager = trmanager_create(); // installs the built-in back ends: USB is libusb's table
        ASSERT_NE(m_manager, nullptr);
        trmanager_open(m_manager);
    }
    void TearDown() override {
        // Null when SetUp stopped at a failed assertion, since TearDown still runs then, and when
        // a test has freed the manager itself and reset the pointer.
        if (m_manager) {
            trmanager_close(m_manager);
            // Asked between close and free: closing alone must already have let go of each pinned
            // device.
            EXPECT_EQ(TransportContext().numPinnedDevices(), 0u);
            trmanager_free(m_manager);
        }
        uninstallBackends();
        set_key("qmcamera.transport_backend", "ICC", "ICC");
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        EXPECT_EQ(m_bus.liveConfigDescriptors(), 0);
        TransportManagerTest::TearDown();
    }
};

TEST_F(UsbManagerTest, APluggedCameraIsOpenedOverUsbAndAPulledOneReportedOnce) {
    EXPECT_EQ(transport_backend(TRANSPORTTYPE_USB), &usb_backend());
    const int device = m_bus.plug(fake_usb_camera(), &camera("1000"));
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    // The tests read two bits of what cycle() returns: 1 after a camera was plugged and 2 after
    // one was pulled.
    EXPECT_NE(cycle() & 1, 0u) << "the arrival comes through hot-plug";
    // The path starts with where the camera sits: bus 20, port 3 and address 11, written in
    // hexadecimal as b. The thread test below finds the same 20 as the port in its log line.
    EXPECT_EQ(devicePaths(), std::vector<std::string>{"20.3.b-3.1-04b0.0450"}) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1000] transport opened: 20.3.b-3.1-04b0.0450"), 1u) << log.text();
    trdevice_t found{};
    // What the manager puts in found is kept across the unplug and given back by trdevice_release
    // at the end, so the lost camera is cleared while the test still holds it.
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), found))
        << "identified by its DeviceInfo";
    EXPECT_EQ(m_bus.claimedInterfaces(device), 1);

    // A camera event comes in on the interrupt endpoint.
    m_camera.queueEvent(0x4002, {1});
    // An event has to complete on the bus, be moved to the transport and then reach the device
    // core, so it is given several cycles instead of one.
    for (int i = 0; i < 3; ++i)
        cycle();
    // 4294967295 is 0xFFFFFFFF, the transaction id of an event that belongs to no operation,
    // printed in decimal.
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "USB camera event 4294967295: 4002 - ObjectAdded"), 1u)
        << log.text();
    EXPECT_EQ(m_camera.numQueuedEvents(), 0u);

    // Emptied so that the counts below cover the departure alone.
    log.clear();
    m_bus.unplug(device);
    m_clock.advance(2, TimeUnit::Seconds); // past the detection throttle
    EXPECT_NE(cycle() & 2, 0u);
    // The loss may be noticed in one cycle and the transport closed in a later one. The loop stops
    // as soon as the path is pending and gives up after three cycles, leaving the expectations
    // below to fail.
    for (int i = 0; i < 3 && pendingPaths().empty(); ++i)
        cycle();
    EXPECT_TRUE(devicePaths().empty());
    EXPECT_EQ(pendingPaths(), std::vector<std::string>{"20.3.b-3.1-04b0.0450"}) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1000] transport closed (lost): 20.3.b-3.1-04b0.0450"), 1u)
        << log.text();
    EXPECT_EQ(m_bus.openHandles(device), 0);
    // Clearing takes the path off the pending list; the cycle after it shows that the manager does
    // not put a camera it has already reported back on.
    trmanager_clear_pending_disconnect(m_manager);
    cycle();
    EXPECT_TRUE(pendingPaths().empty()) << "reported once";
    trdevice_release(found);
}

// A camera opened but not connected (automatic connection off, or disconnected by the operator)
// still sends events: nothing reads them until it connects, so none is kept meanwhile — they would
// pile up for as long as it stays so, and be played as new at its connect.
TEST_F(UsbManagerTest, EventsOfACameraNotConnectedAreNotKept) {
    m_bus.plug(fake_usb_camera(), &camera("1000"));
    cycle();
    trdevice_t found{};
    // autoConnect() is not called in this test, so the camera is found with its transport open but
    // stays unconnected.
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), found));
    constexpr int k_events = 200;
    for (int i = 0; i < k_events; ++i)
        m_camera.queueEvent(0x4006, {u32(i)}); // DevicePropChanged
    // One event per cycle would need 200 rounds; the limit of 2000 leaves room for slower reading
    // and still ends the test if the events are never taken.
    for (int i = 0; i < 10 * k_events && m_camera.numQueuedEvents() > 0; ++i)
        cycle();
    ASSERT_EQ(m_camera.numQueuedEvents(), 0u) << "every event was taken from the camera";
    // An empty queue in the camera shows only that the events were read. This shows that the
    // transport dropped them instead of storing them for a later connect.
    EXPECT_EQ(array_size(trdevice_transport(found).events), 0u);
    trdevice_release(found);
}

// A shot of a camera on USB, from the shutter to the saved file: the device core over the USB
// session, the photo's event on the interrupt endpoint, the download on its own thread.
TEST_F(UsbManagerTest, AShotIsDownloadedOverUsbWholeOnADownloadThread) {
    // This test drives the driver, the transport and the device by hand, so the manager goes first
    // and cannot take the camera. The pointer is reset because TearDown would otherwise free the
    // manager again.
    trmanager_close(m_manager);
    trmanager_free(m_manager);
    m_manager = nullptr;
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    msgbuilder_begin(builder, 4096, MSGDATATYPE_Object);
    msgbuilder_add_str(builder, CAMFIELD_DownloadPath, String(m_folder.file("photos").c_str()));
    msgbuilder_add_str(builder, CAMFIELD_FallbackPath, String(m_folder.file("fallback").c_str()));
    msgbuilder_add_bool(builder, CAMFIELD_AutoConnect, true);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgbuilder_end(builder, &msg));
    // The options are handed over while the builder is still locked and before msgbuilder_term
    // ends the builder that made the message.
    CameraContext().setOptions(msg_data(msg));
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);

    const std::string source = test_camera_data("capture.jpg");
    TestCamera& cam = camera("1000");
    cam.setDefaultCapture(test_capture_file(source, 0));
    m_bus.plug(fake_usb_camera(), &cam);
    transport_install_builtin_backends();
    usbdriver_t driver;
    usbdriver_init(driver);
    ASSERT_TRUE(usbdriver_open(driver));
    array_t<pnpid_t> ids;
    array_init(ids);
    ASSERT_TRUE(usbdriver_detect(driver, ids));
    ASSERT_EQ(array_size(ids), 1u);
    {
        // The block keeps the transport and the device shorter-lived than the driver, which is
        // closed only after both have been ended.
        transport_t transport;
        mtpdevice_t device;
        transport_init(transport);
        mtp_device_init(device);
        LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
        ASSERT_TRUE(transport_open(transport, array_get(ids, 0), device)) << log.text();
        ASSERT_TRUE(device.is_open) << "AutoConnect" << log.text();
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 1));
        // Each round passes the event one stage on: the driver update lets USB transfers complete,
        // the transport update moves events to the device, and the device update turns the new
        // photo into a pending download.
        for (int i = 0; i < 10 && array_is_empty(device.pending_downloads); ++i) {
            usbdriver_update(driver);
            transport_update(transport);
            timer_stop(device.poll_timer);
            mtp_device_update(device);
        }
        ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
        // Kept as a pointer to the object, because the entry in pending_downloads may be gone
        // after the failed download.
        mtpobject_t* photo = array_get(device.pending_downloads, 0).object;

        // GetObject answered by Device_Busy alone reaches the device core as that answer: the
        // photo stays on the card (after the download's three attempts) and nothing asks for a
        // reopen.
        cam.addFault(TestFault{.operation = 0x1009, .times = 3, .response = 0x2019});
        {
            SleepRecorder pauses;
            // The thread sets up and ends its own core context around the download. It is joined
            // at once, so the device is never used from two threads at a time.
            std::thread busy([&] {
                context_init();
                mtp_device_download_next(device);
                context_term();
            });
            busy.join();
        }
        EXPECT_FALSE(photo->is_saved);
        // Matched by pattern because the number in the message is the transaction id, which
        // depends on how many operations went before.
        bool answered = false;
        for (const std::string& m : log.messages(LOGLEVEL_Verbose))
            answered =
                answered ||
                std::regex_match(
                    m, std::regex("USB data [0-9]+ answered without data: Device_Busy \\(GetObject\\)"));
        EXPECT_TRUE(answered) << log.text();
        EXPECT_FALSE(mtp_device_has_communication_issues(device)) << log.text();
        EXPECT_EQ(transport_update(transport), 0u) << "no reopen, the device is there";
        // The failed download may have used up its entry. The photo is asked for again only in
        // that case; otherwise the entry is still waiting for the next download.
        if (array_is_empty(device.pending_downloads)) {
            ASSERT_TRUE(mtp_device_request_download(device, photo, 2));
        }

        std::thread download([&] {
            context_init();
            mtp_device_download_next(device);
            context_term();
        });
        download.join();
        ASSERT_TRUE(photo->is_saved) << log.text();
        // cmp ends with status 0 only when both files have the same bytes and the same length, so
        // a cut or padded download fails too.
        const ChildResult same = run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, source});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        // The device is closed while its transport is still open; the check covers a device that
        // has already given up its connection.
        if (device.is_open) mtp_device_close(device);
        transport_close(transport);
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        transport_term(transport);
    }
    // The id inside the array is ended before the array itself; index 0 is the whole list, as
    // detection was asserted to find one camera.
    pnpid_term(array_get(ids, 0));
    array_term(ids);
    usbdriver_close(driver);
    usbdriver_term(driver);
}

TEST_F(UsbManagerTest, AShotDownloadsOnATransportThreadOfTheManager) {
    // Set before the camera is plugged, so that the cycle that opens it also connects it.
    autoConnect();
    const std::string source = test_camera_data("capture.jpg");
    TestCamera& cam = camera("1000");
    cam.setDefaultCapture(test_capture_file(source, 0));
    m_bus.plug(fake_usb_camera(), &cam);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default);
    cycle();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device))
        << log.text();
    ASSERT_TRUE(trdevice_mtp(device).is_open) << "AutoConnect" << log.text();
    ASSERT_TRUE(mtp_device_capture(trdevice_mtp(device), String("shoot"), 1));
    bool handed = false;
    // A device that is no longer available is in the hands of a pool thread. The loop leaves at
    // that moment, and the test does not touch the device again until waitAvailable returns.
    for (int i = 0; i < 20 && !handed; ++i) {
        timer_stop(trdevice_mtp(device).poll_timer);
        cycle();
        handed = !trdevice_is_available(device);
    }
    ASSERT_TRUE(handed) << "the download goes to a pool thread" << log.text();
    ASSERT_TRUE(waitAvailable(device)) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "starting download thread[0] for port: 20"), 1u) << log.text();
    mtpobject_t* photo = nullptr;
    // Ends with the last object on the list, which is the photo because a single shot was taken.
    for (mtpobject_t* object : trdevice_mtp(device).objects_list)
        photo = object;
    ASSERT_NE(photo, nullptr);
    ASSERT_TRUE(photo->is_saved) << log.text();
    const ChildResult same = run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, source});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    trdevice_release(device);
}

} // namespace
