// The ImageCaptureCore back end under the transport manager: a camera behind the fake framework
// found by the browser, opened and identified through the PTP pass-through, its events coming from
// the framework's thread, a shot downloaded on a transport thread, and the camera closed when the
// back end is switched to USB. On Linux the real framework finds nothing and says so once.
#include "qm/camera/cameracontext.h"
#include "qm/cameratransport/cameraframework.h"
#include "qm/cameratransport/icctransport.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/cameratransport/trmanager.h"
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
#include "testcamera/fakecameraframework.h"
#include "testcamera/fakeusbbus.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

constexpr u32 k_location = 0x00200000;

class IccManagerTest : public TransportManagerTest {
protected:
    void SetUp() override {
        TransportManagerTest::SetUp();
        // Keys and per-thread protocol state live until the runtime ends.
        allowLiveBlocks();
        MtpContext().close();
        set_key("qmcamera.transport_backend", "ICC", "USB");
        set_key("qmcamera.num_test_devices", "0", "0");
        CameraContext options(true);
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(m_folder.file("catalogue.sqlite").c_str())));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        uninstallBackends();
        m_bus.useFakeClock(m_clock);
        // The framework's thread answers in time however slow the machine: no test here waits out a
        // limit but the one that sets its own.
        icc_set_wait_limits(30000, 30000);
    }
    void TearDown() override {
        closeManager();
        m_framework.flush(true);
        m_framework.uninstall();
        icc_set_wait_limits(0, 0);
        uninstallBackends();
        set_key("qmcamera.transport_backend", "USB", "USB");
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        TransportManagerTest::TearDown();
    }

    void openManager() {
        m_manager = trmanager_create(); // installs the built-in back ends
        ASSERT_NE(m_manager, nullptr);
        trmanager_open(m_manager);
    }
    void closeManager() {
        if (m_manager == nullptr) return;
        trmanager_close(m_manager);
        EXPECT_EQ(TransportContext().numPinnedDevices(), 0u);
        trmanager_free(m_manager);
        m_manager = nullptr;
    }
    int plugCamera() {
        FakeCameraDeviceSetup setup;
        setup.name = "Generic PTP Camera";
        setup.location = k_location;
        setup.camera = &m_camera;
        return m_framework.plug(setup);
    }

    FakeCameraFramework m_framework; // its thread ends before the camera goes
};

TEST_F(IccManagerTest, ACameraIsFoundOpenedIdentifiedAndItsShotDownloadedThenSwitchedAway) {
    m_framework.install();
    autoConnect();
    const std::string source = test_camera_data("capture.jpg");
    TestCamera& cam = camera("1000");
    cam.setDefaultCapture(test_capture_file(source, 0));
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    openManager();
    EXPECT_EQ(transport_backend(TRANSPORTTYPE_ICC), &icc_backend());
    EXPECT_EQ(log.count(LOGLEVEL_Info, "opened camera transport: ICC"), 1u) << log.text();
    plugCamera();
    m_framework.flush();
    EXPECT_NE(cycle() & 1, 0u) << "the arrival comes from the browser";
    ASSERT_EQ(devicePaths(), std::vector<std::string>{"Generic PTP Camera"}) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1000] transport opened: Generic PTP Camera"), 1u) << log.text();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device))
        << "identified by its DeviceInfo through the pass-through" << log.text();
    ASSERT_TRUE(trdevice_mtp(device).is_open) << "AutoConnect" << log.text();

    // The shot's ObjectAdded comes as an event container from the framework's thread.
    ASSERT_TRUE(mtp_device_capture(trdevice_mtp(device), String("shoot"), 1));
    bool handed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!handed && std::chrono::steady_clock::now() < deadline) {
        timer_stop(trdevice_mtp(device).poll_timer);
        cycle();
        handed = !trdevice_is_available(device);
        if (!handed) msg_poll(5, TimeUnit::Milliseconds);
    }
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "ICC PTP event: code=0x4002 param=0x00000001"), 1u) << log.text();
    ASSERT_TRUE(handed) << "the download goes to a pool thread" << log.text();
    ASSERT_TRUE(waitAvailable(device)) << log.text();
    EXPECT_EQ(
        log.count(LOGLEVEL_Info, "starting download thread[0] for port: " + std::to_string(s32(k_location))),
        1u)
        << log.text();
    mtpobject_t* photo = nullptr;
    for (mtpobject_t* object : trdevice_mtp(device).objects_list)
        photo = object;
    ASSERT_NE(photo, nullptr);
    ASSERT_TRUE(photo->is_saved) << log.text();
    const ChildResult same = run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, source});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_GE(cam.count(0x1009), 1u) << "GetObject went through the pass-through";

    // Switching the back end to USB closes the camera into pending_disconnect.
    log.clear();
    set_key("qmcamera.transport_backend", "USB", "USB");
    for (int i = 0; i < 5 && pendingPaths().empty(); ++i)
        cycle();
    EXPECT_TRUE(devicePaths().empty()) << log.text();
    EXPECT_EQ(pendingPaths(), std::vector<std::string>{"Generic PTP Camera"}) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "ICC transport closed"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "closed camera transport: ICC"), 1u) << log.text();
    trmanager_clear_pending_disconnect(m_manager);
    trdevice_release(device);
}

TEST_F(IccManagerTest, ADeviceThatNeverBecomesReadyIsOfferedAgainAtTheNextDetection) {
    m_framework.install();
    camera("1000");
    icc_set_wait_limits(100, 30000);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    openManager();
    FakeCameraDeviceSetup setup;
    setup.name = "Generic PTP Camera";
    setup.camera = &m_camera;
    const int id = m_framework.plug(setup, false);
    m_framework.setSession(id, {FakeReadiness::Never, "", 0, false});
    EXPECT_TRUE(trmanager_detect(m_manager));
    EXPECT_TRUE(devicePaths().empty());
    EXPECT_EQ(log.count(LOGLEVEL_Error, "ICC: timed out waiting for device to become ready"), 1u)
        << log.text();
    EXPECT_FALSE(m_framework.hasDelegate(id));
    m_framework.setSession(id, {});
    icc_set_wait_limits(30000, 30000); // now ready: only a stalled framework thread would wait this out
    EXPECT_TRUE(trmanager_detect(m_manager));
    EXPECT_EQ(devicePaths(), std::vector<std::string>{"Generic PTP Camera"}) << log.text();
    EXPECT_EQ(m_framework.openRequests(id), 2);
}

// Without the fake, ICC is the Linux framework: it opens, finds nothing and says so once; the
// simulated cameras still appear beside it.
TEST_F(IccManagerTest, OnLinuxIccFindsNoCameraAndSaysSoOnce) {
    cameraframework_linux_rearm_warning();
    set_key("qmcamera.num_test_devices", "1", "0");
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    openManager();
    cycle();
    const std::string warning = "ICC: no camera framework on linux-x64, no cameras are found through it; use "
                                "qmcamera.transport_backend USB";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "opened camera transport: ICC"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "ICC detect: 0 devices from browser"), 1u) << log.text();
    EXPECT_EQ(devicePaths(), std::vector<std::string>{"test00"}) << log.text();
    closeManager();
    openManager(); // a second start of the back end in the same process
    cycle();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, warning), 1u) << log.text();
    set_key("qmcamera.num_test_devices", "0", "0");
}

} // namespace
