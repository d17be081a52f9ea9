// The USB back end under the transport manager: cameras on a fake USB bus found by hot-plug and
// detection, opened and identified over PTP on USB, their events arriving on the interrupt endpoint,
// and a pulled camera reported once.
#include "qm/camera/cameracontext.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/cameratransport/usbtransport.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testcamera/fakeusbbus.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

void set_key(const char* key, const char* value, const char* default_value) {
    Config holder;
    holder.bind(string_make(key), string_make(default_value));
    holder.setValue(string_make(value));
    holder.unbind();
}

class UsbManagerTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Keys and per-thread protocol state live until the runtime ends.
        allowLiveBlocks();
        MtpContext().close();
        set_key("qmcamera.transport_backend", "USB", "ICC");
        CameraContext options(true);
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(m_folder.file("catalogue.sqlite").c_str())));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
            transport_install_backend(type, nullptr);
        m_bus.useFakeClock(m_clock);
        m_manager = trmanager_create(); // installs the built-in back ends: USB is libusb's table
        ASSERT_NE(m_manager, nullptr);
        trmanager_open(m_manager);
    }
    void TearDown() override {
        if (m_manager) {
            trmanager_close(m_manager);
            EXPECT_EQ(TransportContext().numPinnedDevices(), 0u);
            trmanager_free(m_manager);
        }
        for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
            transport_install_backend(type, nullptr);
        set_key("qmcamera.transport_backend", "ICC", "ICC");
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        EXPECT_EQ(m_bus.liveConfigDescriptors(), 0);
        CoreTest::TearDown();
    }

    TestCamera& camera(const std::string& serial) {
        TestDeviceInfo info = m_camera.deviceInfo();
        info.manufacturer = "Generic";
        info.model = "PTP Camera";
        info.serial_number = serial;
        m_camera.setDeviceInfo(info);
        m_camera.addStorage(TestStorageInfo{});
        return m_camera;
    }
    // The camera thread's loop without the camera server: update, per-device cycle, replies.
    u32 cycle() {
        const u32 flags = trmanager_update(m_manager);
        for (auto& [key, device] : trmanager_devices(m_manager)) {
            if (!trdevice_is_available(device)) continue;
            trdevice_update(device, m_manager);
            trdevice_post_update(device, m_manager);
        }
        msg_poll(0, TimeUnit::Milliseconds);
        return flags;
    }
    std::vector<std::string> devicePaths() {
        std::vector<std::string> paths;
        for (auto& [key, device] : trmanager_devices(m_manager))
            paths.push_back(string_cstr(trdevice_pnpid(device).path));
        return paths;
    }
    std::vector<std::string> pendingPaths() {
        std::vector<std::string> paths;
        for (const trdevice_t& device : trmanager_pending_disconnect(m_manager))
            paths.push_back(string_cstr(trdevice_pnpid(device).path));
        return paths;
    }

    FakeClock m_clock;
    FakeUsbBus m_bus;
    TempDir m_folder;
    TestCamera m_camera;
    trmanager_t* m_manager = nullptr;
};

TEST_F(UsbManagerTest, APluggedCameraIsOpenedOverUsbAndAPulledOneReportedOnce) {
    EXPECT_EQ(transport_backend(TRANSPORTTYPE_USB), &usb_backend());
    const int device = m_bus.plug(fake_usb_camera(), &camera("1000"));
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    EXPECT_NE(cycle() & 1, 0u) << "the arrival comes through hot-plug";
    EXPECT_EQ(devicePaths(), std::vector<std::string>{"20.3.b-3.1-04b0.0450"}) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1000] transport opened: 20.3.b-3.1-04b0.0450"), 1u) << log.text();
    trdevice_t found{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), found))
        << "identified by its DeviceInfo";
    EXPECT_EQ(m_bus.claimedInterfaces(device), 1);

    // A camera event comes in on the interrupt endpoint.
    m_camera.queueEvent(0x4002, {1});
    for (int i = 0; i < 3; ++i)
        cycle();
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "USB camera event 4294967295: 4002 - ObjectAdded"), 1u)
        << log.text();
    EXPECT_EQ(m_camera.numQueuedEvents(), 0u);

    log.clear();
    m_bus.unplug(device);
    m_clock.advance(2, TimeUnit::Seconds); // past the detection throttle
    EXPECT_NE(cycle() & 2, 0u);
    for (int i = 0; i < 3 && pendingPaths().empty(); ++i)
        cycle();
    EXPECT_TRUE(devicePaths().empty());
    EXPECT_EQ(pendingPaths(), std::vector<std::string>{"20.3.b-3.1-04b0.0450"}) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1000] transport closed (lost): 20.3.b-3.1-04b0.0450"), 1u)
        << log.text();
    EXPECT_EQ(m_bus.openHandles(device), 0);
    trmanager_clear_pending_disconnect(m_manager);
    cycle();
    EXPECT_TRUE(pendingPaths().empty()) << "reported once";
    trdevice_release(found);
}

} // namespace
