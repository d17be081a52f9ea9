// Shared by the tests of a camera back end under the transport manager: a fixture holding the
// test's folder, a fake clock and USB bus, one test camera and the manager, with the steps of the
// camera thread that the tests drive by hand. The derived fixture opens and closes the manager;
// set_key (simcamera.h) sets the configuration keys.
#pragma once

#include "qm/camera/camerafields.h"
#include "qm/camera/cameracontext.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "simcamera.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "testcamera/fakeusbbus.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qm::test {

class TransportManagerTest : public CoreTest {
protected:
    // Every back end uninstalled, so that the manager installs the built-in ones.
    static void uninstallBackends() {
        for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
            transport_install_backend(type, nullptr);
    }

    // The test camera as a generic PTP camera with one storage and the given serial number.
    TestCamera& camera(const std::string& serial) {
        TestDeviceInfo info = m_camera.deviceInfo();
        info.manufacturer = "Generic";
        info.model = "PTP Camera";
        info.serial_number = serial;
        m_camera.setDeviceInfo(info);
        m_camera.addStorage(TestStorageInfo{});
        return m_camera;
    }
    // Photos go to the test's folder; cameras connect when opened.
    void autoConnect() {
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
    }
    // Serves the camera thread's channel until the device is available again (at most 60 s).
    bool waitAvailable(const trdevice_t& device) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!trdevice_is_available(device) && std::chrono::steady_clock::now() < deadline)
            msg_poll(5, TimeUnit::Milliseconds);
        return trdevice_is_available(device);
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
    FakeUsbBus m_bus; // the USB back end's bus; the ICC tests keep it empty
    TempDir m_folder;
    TestCamera m_camera;
    trmanager_t* m_manager = nullptr;
};

} // namespace qm::test
