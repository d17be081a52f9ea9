// The transport manager and its devices, driven as the camera server drives them: detection of
// cameras plugged into and pulled out of a scripted back end, the throttle of triggered detection,
// retiring a back end, and the hand-over of devices to pool threads and back.
#include "qm/cameratransport/trmanager.h"

#include "qm/camera/cameracontext.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/cameratransport/trdriver.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "simcamera.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace qm;
using qm::test::CoreTest;
using qm::test::FakeClock;
using qm::test::LogCapture;
using qm::test::set_key;
using qm::test::TempDir;
using qm::test::TestCallbacks;
using qm::test::TestCamera;

namespace {

// ---- a back end over test cameras that a test plugs in and pulls out ----

struct Plugged {
    TransportType type;
    u32 port;
    std::unique_ptr<TestCamera> camera;
};

std::map<std::string, Plugged> g_plugged; // by path
// Pulled cameras stay alive (disconnected) until the test ends: a session may still point at one.
std::vector<std::unique_ptr<TestCamera>> g_pulled;
u32 g_update_flags = 0;

} // namespace

namespace {

// The back end's own records behind the transport's opaque pointers (other tests of this program
// define those types themselves).
struct Driver {
    TransportType type;
};
struct Session {
    TestCamera* camera = nullptr;
};
Driver* driver_of(trbackenddriver_t* d) {
    return reinterpret_cast<Driver*>(d);
}
Session* session_of(trsession_t* s) {
    return reinterpret_cast<Session*>(s);
}

TestCallbacks callbacks_of(trsession_t* s) {
    Session* session = session_of(s);
    return session->camera ? session->camera->callbacks() : TestCallbacks{};
}

template <TransportType Type> trbackend_t make_backend() {
    trbackend_t b{};
    b.driver_create = [] { return reinterpret_cast<trbackenddriver_t*>(new Driver{Type}); };
    b.driver_destroy = [](trbackenddriver_t* d) { delete driver_of(d); };
    b.driver_open = [](trbackenddriver_t*) { return true; };
    b.driver_close = [](trbackenddriver_t*) {};
    b.driver_update = [](trbackenddriver_t*) {
        const u32 flags = g_update_flags;
        g_update_flags = 0;
        return flags;
    };
    b.driver_detect = [](trbackenddriver_t* d, array_t<pnpid_t>& out) {
        for (const auto& [path, plugged] : g_plugged) {
            if (plugged.type != driver_of(d)->type) continue;
            pnpid_t id;
            pnpid_init(id);
            id.type = plugged.type;
            id.port = plugged.port;
            string_copy_cstr(id.path, path.c_str());
            array_append(out, id);
        }
        return true;
    };
    b.driver_accept = [](trbackenddriver_t*, const pnpid_t&) { return true; };
    b.session_create = [] { return reinterpret_cast<trsession_t*>(new Session); };
    b.session_destroy = [](trsession_t* s) { delete session_of(s); };
    b.session_open = [](trsession_t* s, const pnpid_t& id) {
        auto it = g_plugged.find(string_cstr(id.path));
        session_of(s)->camera = it == g_plugged.end() ? nullptr : it->second.camera.get();
        return session_of(s)->camera != nullptr;
    };
    b.session_close = [](trsession_t* s, bool) { session_of(s)->camera = nullptr; };
    b.session_update = [](trsession_t*, array_t<mtpdeviceevent_t>&) { return u32(0); };
    b.command = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                   u32& tid) {
        const TestCallbacks cb = callbacks_of(s);
        return cb.command ? cb.command(p, code, params, response, tid, cb.user) : u16(0x2002);
    };
    b.read = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                u32& tid, mtpbuffer_t& data) {
        const TestCallbacks cb = callbacks_of(s);
        return cb.read ? cb.read(p, code, params, response, tid, data, cb.user) : u16(0x2002);
    };
    b.write = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                 u32& tid, mtpbuffer_t& data) {
        const TestCallbacks cb = callbacks_of(s);
        return cb.write ? cb.write(p, code, params, response, tid, data, cb.user) : u16(0x2002);
    };
    b.engage_latch = [](trsession_t* s, s32 latch) {
        const TestCallbacks cb = callbacks_of(s);
        if (cb.engage_latch) cb.engage_latch(latch, cb.user);
    };
    return b;
}

const trbackend_t g_usb = make_backend<TRANSPORTTYPE_USB>();
const trbackend_t g_icc = make_backend<TRANSPORTTYPE_ICC>();
const trbackend_t g_test = make_backend<TRANSPORTTYPE_Test>();

} // namespace

class TrManagerTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Keys and per-thread protocol state live until the runtime ends.
        allowLiveBlocks();
        MtpContext().close();
        set_key("qmcamera.transport_backend", "ICC", "ICC");
        CameraContext options(true);
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(m_folder.file("catalogue.sqlite").c_str())));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        transport_install_backend(TRANSPORTTYPE_USB, &g_usb);
        transport_install_backend(TRANSPORTTYPE_ICC, &g_icc);
        transport_install_backend(TRANSPORTTYPE_Test, &g_test);
        g_update_flags = 0;
        m_manager = trmanager_create();
        ASSERT_NE(m_manager, nullptr);
        trmanager_open(m_manager);
    }
    void TearDown() override {
        if (m_manager) {
            trmanager_close(m_manager);
            EXPECT_EQ(TransportContext().numPinnedDevices(), 0u);
            trmanager_free(m_manager);
        }
        g_plugged.clear();
        g_pulled.clear();
        for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
            transport_install_backend(type, nullptr);
        set_key("qmcamera.transport_backend", "ICC", "ICC");
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        // Keys and thread state stay until the runtime ends, so records are judged by the
        // runtime's final memory report: every device and object record must be gone.
        testing::internal::CaptureStdout();
        CoreTest::TearDown();
        const std::string report = testing::internal::GetCapturedStdout();
        EXPECT_NE(report.find(", 0 leaks"), std::string::npos)
            << report.substr(report.size() > 2000 ? report.size() - 2000 : 0);
    }

    // A camera with its own serial number on a path and port of the back end of a type.
    TestCamera& plug(const std::string& path, u32 port, const std::string& serial,
                     TransportType type = TRANSPORTTYPE_Test) {
        Plugged& p = g_plugged[path];
        p.type = type;
        p.port = port;
        p.camera = std::make_unique<TestCamera>();
        test::TestDeviceInfo info = p.camera->deviceInfo();
        info.manufacturer = "Generic";
        info.model = "PTP Camera";
        info.serial_number = serial;
        p.camera->setDeviceInfo(info);
        p.camera->addStorage(test::TestStorageInfo{});
        g_update_flags |= 1;
        return *p.camera;
    }
    void unplug(const std::string& path) {
        g_plugged[path].camera->disconnect();
        g_pulled.push_back(std::move(g_plugged[path].camera));
        g_plugged.erase(path);
        g_update_flags |= 2;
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
    // Camera "1000", plugged: found by a cycle, connected, and updated once.
    void connectCamera1000(trdevice_t& device) {
        cycle();
        ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device));
        ASSERT_TRUE(mtp_device_connect(trdevice_mtp(device)));
        trdevice_update(device, m_manager);
        trdevice_post_update(device, m_manager);
    }
    std::vector<std::string> deviceKeys() {
        std::vector<std::string> keys;
        for (auto& [key, device] : trmanager_devices(m_manager))
            keys.push_back(string_cstr(trdevice_pnpid(device).path));
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    std::vector<std::string> pendingPaths() {
        std::vector<std::string> paths;
        for (const trdevice_t& device : trmanager_pending_disconnect(m_manager))
            paths.push_back(string_cstr(trdevice_pnpid(device).path));
        return paths;
    }
    // Serves the camera thread's channel until the device is available again (at most 60 s).
    bool waitAvailable(const trdevice_t& device) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!trdevice_is_available(device) && std::chrono::steady_clock::now() < deadline)
            msg_poll(5, TimeUnit::Milliseconds);
        return trdevice_is_available(device);
    }

    FakeClock m_clock; // detection throttle and camera timers stand still unless a test moves them
    TempDir m_folder;
    trmanager_t* m_manager = nullptr;
};

TEST_F(TrManagerTest, PluggedCamerasOpenAndAPulledOneIsClosedAndReportedOnce) {
    plug("cam0", 1, "1000");
    plug("cam1", 2, "2000");
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_NE(cycle() & 1, 0u);
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"cam0", "cam1"}));
    EXPECT_NE(log.text().find(
                  "detected devices: 2 new, 0 stale\nnew:   Test port=1 id=cam0\nnew:   Test port=2 id=cam1"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1000] transport opened: cam0"), 1u) << log.text();

    log.clear();
    unplug("cam1");
    m_clock.advance(2, TimeUnit::Seconds); // past the detection throttle
    EXPECT_NE(cycle() & 2, 0u);
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"cam0"}));
    EXPECT_EQ(pendingPaths(), (std::vector<std::string>{"cam1"}))
        << "closed in the same update: it was available";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "2000] transport closed (lost): cam1"), 1u) << log.text();
    trmanager_clear_pending_disconnect(m_manager);
    cycle();
    EXPECT_TRUE(pendingPaths().empty()) << "reported once";
}

TEST_F(TrManagerTest, ACameraThatFailsToOpenIsOfferedAgain) {
    TestCamera& camera = plug("cam0", 1, "1000");
    test::TestFault fault;
    fault.operation = 0x1001; // GetDeviceInfo
    fault.response = 0x2002;
    fault.times = -1;
    camera.addFault(fault);
    LogCapture log(LOGCATEGORY_Camera);
    cycle();
    EXPECT_TRUE(deviceKeys().empty());
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to open transport: cam0"), 1u) << log.text();
    camera.clearFaults();
    log.clear();
    EXPECT_TRUE(trmanager_detect(m_manager));
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"cam0"}));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "detected devices: 1 new, 0 stale"), 1u) << log.text();
    EXPECT_NE(log.text().find("detected devices: 1 new, 0 stale\nnew:   Test port=1 id=cam0"),
              std::string::npos);
}

TEST_F(TrManagerTest, TriggeredDetectionRunsAtOnceThenAtMostEveryTwoSeconds) {
    FakeClock& clock = m_clock;
    auto detections = [](LogCapture& log) {
        size_t n = 0;
        for (const std::string& m : log.messages(LOGLEVEL_Info))
            n += m.rfind("detected devices:", 0) == 0 ? 1 : 0;
        return n;
    };
    LogCapture log(LOGCATEGORY_Camera);
    g_update_flags = 1;
    cycle();
    EXPECT_EQ(detections(log), 1u) << "the first trigger detects at once";
    clock.advance(100, TimeUnit::Milliseconds);
    g_update_flags = 2;
    cycle();
    EXPECT_EQ(detections(log), 1u) << "a second trigger waits for the timer";
    clock.advance(1899, TimeUnit::Milliseconds);
    cycle();
    EXPECT_EQ(detections(log), 1u);
    clock.advance(1, TimeUnit::Milliseconds);
    cycle();
    EXPECT_EQ(detections(log), 2u) << "the waiting trigger is served 2 s after the first";
    // A direct detection stops the timer: the next trigger detects at once.
    trmanager_detect(m_manager);
    g_update_flags = 1;
    cycle();
    EXPECT_EQ(detections(log), 4u);
}

// A rig plugged in at once is opened a few cameras per camera-thread cycle, so that requests to the
// cameras already open are served between the passes; a camera pulled meanwhile is still seen gone.
TEST_F(TrManagerTest, APassOpensAtMostSixteenNewCamerasAndTheNextCyclesOpenTheRest) {
    auto path = [](int i) { return "cam" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    for (int i = 0; i < 40; ++i)
        plug(path(i), u32(i + 1), std::to_string(1000 + i));
    g_update_flags = 0;
    LogCapture log(LOGCATEGORY_Camera);
    auto passes = [&] {
        size_t n = 0;
        for (const std::string& m : log.messages(LOGLEVEL_Info))
            n += m.rfind("detected devices:", 0) == 0 ? 1 : 0;
        return n;
    };
    auto logged = [&](const std::string& text) { return log.text().find(text) != std::string::npos; };
    EXPECT_TRUE(trmanager_detect(m_manager));
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i)
        expected.push_back(path(i));
    EXPECT_EQ(deviceKeys(), expected);
    EXPECT_EQ(passes(), 1u) << log.text();
    EXPECT_TRUE(logged("detected devices: 16 new, 0 stale\nnew:   Test port=1 id=cam00\n")) << log.text();
    EXPECT_TRUE(logged("new:   Test port=16 id=cam15\n24 more new devices are opened in the next passes\n"))
        << log.text();
    EXPECT_FALSE(logged("id=cam16")) << log.text();

    // The next cycle detects again without a trigger and without waiting for the timer.
    unplug(path(3));
    g_update_flags = 0;
    log.clear();
    cycle();
    expected.erase(expected.begin() + 3);
    for (int i = 16; i < 32; ++i)
        expected.push_back(path(i));
    EXPECT_EQ(deviceKeys(), expected);
    EXPECT_EQ(passes(), 1u) << log.text();
    EXPECT_TRUE(logged(
        "detected devices: 16 new, 1 stale\nstale: Test port=4 id=cam03\nnew:   Test port=17 id=cam16\n"))
        << log.text();
    log.clear();
    cycle();
    for (int i = 32; i < 40; ++i)
        expected.push_back(path(i));
    EXPECT_EQ(deviceKeys(), expected);
    EXPECT_EQ(passes(), 1u) << log.text();
    EXPECT_TRUE(logged("detected devices: 8 new, 0 stale\nnew:   Test port=33 id=cam32\n")) << log.text();
    EXPECT_FALSE(logged("more new devices")) << log.text();

    // Every camera found is open: detection is throttled again.
    plug(path(40), 41, "1040");
    cycle();
    EXPECT_EQ(deviceKeys().size(), 39u) << "a trigger waits for the timer";
    m_clock.advance(2000, TimeUnit::Milliseconds);
    cycle();
    EXPECT_EQ(deviceKeys().size(), 40u);
}

// Cameras that keep failing to open are tried again after the cameras not yet tried, so that they
// hold no other camera back however many of them there are, and only at the next detection, so that
// they do not keep the camera thread opening them.
TEST_F(TrManagerTest, CamerasThatKeepFailingToOpenHoldNoOtherCameraBack) {
    auto path = [](int i) { return "cam" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    test::TestFault fault;
    fault.operation = 0x1001; // GetDeviceInfo
    fault.response = 0x2002;
    fault.times = -1;
    for (int i = 0; i < 20; ++i) {
        TestCamera& camera = plug(path(i), u32(i + 1), std::to_string(1000 + i));
        if (i < 16) camera.addFault(fault);
    }
    g_update_flags = 0;
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(trmanager_detect(m_manager));
    EXPECT_TRUE(deviceKeys().empty());
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to open transport: cam15"), 1u) << log.text();
    log.clear();
    cycle();
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"cam16", "cam17", "cam18", "cam19"}));
    EXPECT_NE(log.text().find("detected devices: 16 new, 0 stale\nnew:   Test port=1 id=cam00\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(
        log.text().find("new:   Test port=20 id=cam19\n4 more new devices are opened in the next passes"),
        std::string::npos)
        << log.text();
    // Only cameras that failed wait: they are tried at the next detection, not at every cycle.
    log.clear();
    cycle();
    EXPECT_EQ(log.text().find("detected devices"), std::string::npos) << log.text();
    // The next detection tries the four left out and the twelve that failed again.
    for (int i = 0; i < 16; ++i)
        g_plugged[path(i)].camera->clearFaults();
    m_clock.advance(2000, TimeUnit::Milliseconds);
    g_update_flags = 1;
    cycle();
    EXPECT_EQ(deviceKeys().size(), 20u) << log.text();
    EXPECT_NE(log.text().find("detected devices: 16 new, 0 stale\n"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("more new devices"), std::string::npos) << log.text();
}

TEST_F(TrManagerTest, ACameraBackOnAnotherPathReplacesTheEarlierDeviceWhichIsClosed) {
    plug("cam0", 1, "1000");
    cycle();
    ASSERT_EQ(deviceKeys(), (std::vector<std::string>{"cam0"}));
    // The same camera (same key) appears on another path before the old path is seen gone.
    g_plugged["cam0-again"] = {TRANSPORTTYPE_Test, 3, std::make_unique<TestCamera>()};
    test::TestDeviceInfo info = g_plugged["cam0"].camera->deviceInfo();
    g_plugged["cam0-again"].camera->setDeviceInfo(info);
    g_plugged["cam0-again"].camera->addStorage(test::TestStorageInfo{});
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(trmanager_detect(m_manager));
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"cam0-again"}));
    cycle();
    EXPECT_EQ(pendingPaths(), (std::vector<std::string>{"cam0"})) << "the earlier device was left open";
    trmanager_clear_pending_disconnect(m_manager);
}

TEST_F(TrManagerTest, SwitchingTheBackendRetiresItsDevicesAndDetectsAtOnce) {
    plug("icc0", 7, "1000", TRANSPORTTYPE_ICC);
    plug("usb0", 2, "2000", TRANSPORTTYPE_USB);
    cycle();
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"icc0"})) << "USB is not open while ICC is chosen";
    set_key("qmcamera.transport_backend", "USB", "ICC");
    EXPECT_NE(cycle() & 1, 0u);
    EXPECT_EQ(pendingPaths(), (std::vector<std::string>{"icc0"}));
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"usb0"}));
    trmanager_clear_pending_disconnect(m_manager);
}

TEST_F(TrManagerTest, HandOverToADownloadThreadAndBack) {
    plug("cam0", 4, "1000");
    cycle();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device))
        << deviceKeys().size();
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(trmanager_dispatch_download(m_manager, device));
    EXPECT_FALSE(trdevice_is_available(device));
    EXPECT_EQ(TransportContext().numPinnedDevices(), 1u);
    ASSERT_TRUE(waitAvailable(device)) << "no answer from the download thread";
    EXPECT_EQ(TransportContext().numPinnedDevices(), 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "initialising threadpool[0] for port: 4"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "starting download thread[0] for port: 4"), 1u) << log.text();
    // The device keeps its thread: a second hand-over starts nothing.
    log.clear();
    ASSERT_TRUE(trmanager_dispatch_download(m_manager, device));
    ASSERT_TRUE(waitAvailable(device));
    EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();
    trdevice_release(device);
}

// The camera thread stopping while a download thread works (the program quitting during downloads):
// the end-of-messages entry heads the camera thread's channel, the download thread finishes and
// answers behind it, and that answer is never taken in. The manager forgets what it asked of the
// threads it ended, so nothing is reported as lost when the camera thread's nodes leave.
TEST_F(TrManagerTest, StoppingDuringADownloadLeavesNothingOutstanding) {
    plug("cam0", 4, "1000");
    cycle();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device));
    // The camera server's node, which leaves last.
    msgnode_t server;
    msgnode_init(server);
    ASSERT_TRUE(msgnode_attach(server, [](msgnode_t&, const msg_t*, void*) {}, nullptr));
    LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning | LOGLEVEL_Error);
    ASSERT_TRUE(msg_send_eom(server.id));
    ASSERT_TRUE(msg_quit_requested());
    ASSERT_TRUE(trmanager_dispatch_download(m_manager, device));
    trmanager_close(m_manager);
    msgnode_detach(server);
    msgnode_term(server);
    EXPECT_EQ(TransportContext().numPinnedDevices(), 0u);
    for (const LogCapture::Line& line : log.lines())
        EXPECT_TRUE(line.level != "Warning" && line.level != "Error") << line.category << " " << line.message;
    trdevice_release(device);
    trmanager_free(m_manager);
    m_manager = nullptr;
}

TEST_F(TrManagerTest, PoolsAndThreadsAreAssignedByPortAndKept) {
    // Records that are never opened: their identity alone chooses the pool.
    struct Device {
        u32 port;
        s32 pool, thread; // expected
    };
    std::vector<Device> expected;
    for (u32 port = 0; port < 16; ++port)
        expected.push_back({port * 10, s32(port), 0});
    expected.push_back({500, 0, 1}); // a 17th port shares pool 0
    for (s32 i = 1; i < 5; ++i)      // more cameras on port 30 (pool 3)
        expected.push_back({30, 3, i % 4});
    std::vector<trdevice_t> devices;
    for (const Device& e : expected) {
        trdevice_t device{};
        ASSERT_TRUE(trdevice_create(device));
        pnpid_t& id = trdevice_transport(device).pnpid;
        id.type = TRANSPORTTYPE_Test;
        id.port = e.port;
        string_copy_cstr(id.path, "record");
        ASSERT_TRUE(trmanager_dispatch_download(m_manager, device));
        ASSERT_TRUE(waitAvailable(device));
        devices.push_back(device);
    }
    // 16 pools of one thread, a second in pool 0 and three more in pool 3.
    std::map<std::string, int> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    EXPECT_EQ(names["qm transport"], 20);
    for (size_t i = 0; i < expected.size(); ++i) {
        s32 pool = -1, thread = -1;
        ASSERT_TRUE(trdevice_get_download_thread(devices[i], pool, thread));
        EXPECT_EQ(pool, expected[i].pool) << "device " << i << " on port " << expected[i].port;
        EXPECT_EQ(thread, expected[i].thread) << "device " << i << " on port " << expected[i].port;
    }
    for (trdevice_t& device : devices) {
        trdevice_drain(device);
        trdevice_release(device);
    }
}

// ---- per-cycle work of a device ----

TEST_F(TrManagerTest, RequestsOfAnAvailableDeviceRunAtOnceAndAreReportedOnce) {
    TestCamera& camera = plug("cam0", 1, "1000");
    trdevice_t device{};
    ASSERT_NO_FATAL_FAILURE(connectCamera1000(device));
    mtpdevice_t& mtp = trdevice_mtp(device);

    // The generic driver has no shutter button: refused, so the task fails.
    trdevice_set_shutter_button(device, 11, u8(SHUTTERBUTTON_Half));
    trdevice_disconnect(device, 12);
    EXPECT_EQ(
        std::vector<u32>(begin(trdevice_completed_tasks(device)), end(trdevice_completed_tasks(device))),
        std::vector<u32>{12});
    EXPECT_EQ(std::vector<u32>(begin(trdevice_failed_tasks(device)), end(trdevice_failed_tasks(device))),
              std::vector<u32>{11});
    EXPECT_FALSE(mtp.is_open) << "the disconnect ran";
    trdevice_post_update(device, m_manager);
    EXPECT_TRUE(array_is_empty(trdevice_completed_tasks(device))) << "finished tasks are reported once";

    // A photo already saved completes without talking to the camera.
    mtpobject_t* saved = mtpobject_new();
    saved->is_saved = true;
    trobject_t object{};
    ASSERT_TRUE(trobject_create(object, device, saved));
    camera.clearTransactions();
    trdevice_download_object(device, object, 13);
    EXPECT_EQ(
        std::vector<u32>(begin(trdevice_completed_tasks(device)), end(trdevice_completed_tasks(device))),
        std::vector<u32>{13});
    EXPECT_TRUE(camera.transactions().empty());
    trobject_set_orphan(object);
    trobject_release(object);
    mtpobject_delete(saved);

    // Batch number 0 applies nothing; another number is applied at once.
    mtp.camera.batch_num = 3;
    trdevice_set_batch_num(device, 0);
    EXPECT_EQ(mtp.camera.batch_num, 3u);
    trdevice_set_batch_num(device, 8);
    EXPECT_EQ(mtp.camera.batch_num, 8u);
    trdevice_post_update(device, m_manager);
    trdevice_release(device);
}

TEST_F(TrManagerTest, ARequestMadeDuringAHandOverRunsInTheFirstUpdateAfterTheReply) {
    plug("cam0", 1, "1000");
    cycle();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device));
    ASSERT_TRUE(mtp_device_connect(trdevice_mtp(device)));
    ASSERT_TRUE(trmanager_dispatch_download(m_manager, device));
    trdevice_disconnect(device, 21); // the camera thread keeps off the device
    EXPECT_TRUE(array_is_empty(trdevice_completed_tasks(device)));
    EXPECT_EQ(trdevice_update(device, m_manager), 0u) << "an unavailable device is not updated";
    ASSERT_TRUE(waitAvailable(device));
    trdevice_update(device, m_manager);
    EXPECT_EQ(
        std::vector<u32>(begin(trdevice_completed_tasks(device)), end(trdevice_completed_tasks(device))),
        std::vector<u32>{21});
    EXPECT_FALSE(trdevice_mtp(device).is_open);
    trdevice_post_update(device, m_manager);
    trdevice_release(device);
}

TEST_F(TrManagerTest, ADeviceThatLeftWhileFlaggedForReopenStillAnswersItsQueuedRequests) {
    plug("cam0", 1, "1000");
    cycle();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device));
    transport_set_needs_reopen(trdevice_transport(device));
    trdevice_disconnect(device, 31);
    trdevice_set_shutter_button(device, 32, u8(SHUTTERBUTTON_Half));
    EXPECT_TRUE(array_is_empty(trdevice_completed_tasks(device))) << "a flagged device runs nothing";
    // The camera is pulled out before the reopen: the manager closes it and reports it.
    unplug("cam0");
    m_clock.advance(2, TimeUnit::Seconds);
    trmanager_update(m_manager);
    ASSERT_EQ(pendingPaths(), (std::vector<std::string>{"cam0"}));
    const trdevice_t& left = array_get(trmanager_pending_disconnect(m_manager), 0);
    trdevice_update(left, m_manager); // the owner's last cycle of the device
    EXPECT_EQ(std::vector<u32>(begin(trdevice_completed_tasks(left)), end(trdevice_completed_tasks(left))),
              std::vector<u32>{31});
    EXPECT_EQ(std::vector<u32>(begin(trdevice_failed_tasks(left)), end(trdevice_failed_tasks(left))),
              std::vector<u32>{32});
    trdevice_post_update(left, m_manager);
    trmanager_clear_pending_disconnect(m_manager);
    trdevice_release(device);
}

// A camera pulled out with a photo's download still queued: its close gives the download up and marks
// the photo changed. The owner's last update of the closed device still reports the photo (the
// device's update says photos changed, and the photo is among them), but the store, which forgot the
// device's photos when the device left, does not take it back: no request finds it there and reaches
// the closed camera through it.
TEST_F(TrManagerTest, APulledCameraReportsItsLastPhotoWithoutStoringItAgain) {
    TestCamera& camera = plug("cam0", 1, "1000");
    trdevice_t device{};
    ASSERT_NO_FATAL_FAILURE(connectCamera1000(device));
    mtpdevice_t& mtp = trdevice_mtp(device);
    const u32 handle = camera.addObject(test::test_object_bytes(std::vector<u8>(64, 0x5A), "IMG_0001.JPG"));
    ASSERT_TRUE(mtp_device_object_added(mtp, handle, false));
    ASSERT_EQ(array_size(mtp.objects_list), 1u);
    mtpobject_t* photo = array_get(mtp.objects_list, 0);
    const std::string key = mtpobject_key(*photo);
    EXPECT_NE(trdevice_update(device, m_manager) & CAMERAUPDATEFLAG_Photos, 0u);
    trobject_t stored{};
    ASSERT_TRUE(trmanager_find_object(m_manager, string_make(key.c_str()), stored)) << "stored while present";
    trobject_release(stored);
    mtp_device_reset_counters(mtp); // published; the download is not handed to a pool thread
    ASSERT_EQ(array_size(mtp.pending_downloads), 1u) << "queued for download";

    unplug("cam0");
    m_clock.advance(2, TimeUnit::Seconds);
    trmanager_update(m_manager);
    ASSERT_EQ(pendingPaths(), (std::vector<std::string>{"cam0"}));
    EXPECT_TRUE(trmanager_objects(m_manager).empty()) << "the device's photos left the store with it";
    const trdevice_t& left = array_get(trmanager_pending_disconnect(m_manager), 0);
    const u32 flags = trdevice_update(left, m_manager); // the owner's last cycle of the device
    EXPECT_NE(flags & CAMERAUPDATEFLAG_Photos, 0u) << "the given-up download is reported";
    const array_t<mtpobject_t*>& changed = trdevice_mtp(left).changed_objects;
    EXPECT_NE(std::find(begin(changed), end(changed), photo), end(changed));
    EXPECT_TRUE(trmanager_objects(m_manager).empty()) << "stored again after its device left";
    EXPECT_FALSE(trmanager_find_object(m_manager, string_make(key.c_str()), stored));
    trobject_release(stored);
    trdevice_post_update(left, m_manager);
    trmanager_clear_pending_disconnect(m_manager);
    trdevice_release(device);
}

TEST_F(TrManagerTest, CleaningTheStoreOrphansItsObjects) {
    plug("cam0", 1, "1000");
    cycle();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device));
    mtpobject_t* a = mtpobject_new();
    mtpobject_t* b = mtpobject_new();
    string_copy_cstr(mtpobject_photo(*a).key, "photo-a");
    string_copy_cstr(mtpobject_photo(*b).key, "photo-b");
    trmanager_add_object(m_manager, device, a);
    trmanager_add_object(m_manager, device, b);
    trmanager_add_object(m_manager, device, a); // a stored key stays as it is
    EXPECT_EQ(trmanager_objects(m_manager).size(), 2u);
    trobject_t held{};
    ASSERT_TRUE(trmanager_find_object(m_manager, string_make("photo-a"), held));
    EXPECT_EQ(trobject_object(held), a);
    LogCapture log(LOGCATEGORY_Camera);
    trmanager_clean_objects(m_manager);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cleaning 2 photo objects from store"), 1u) << log.text();
    EXPECT_TRUE(trmanager_objects(m_manager).empty());
    EXPECT_FALSE(trobject_is_valid(held)) << "a handle kept elsewhere no longer points into the device";
    trobject_release(held);
    mtpobject_delete(a);
    mtpobject_delete(b);
    trdevice_release(device);
}

TEST_F(TrManagerTest, LatchThreadsAreSharedFromTheFortyFirstCameraOnAndNamed) {
    std::vector<trdevice_t> devices;
    for (int i = 0; i < 41; ++i) {
        trdevice_t device{};
        ASSERT_TRUE(trdevice_create(device));
        trdevice_transport(device).pnpid.type = TRANSPORTTYPE_Test;
        // A record without a camera: its latched capture ends at once.
        ASSERT_TRUE(trmanager_dispatch_latch(m_manager, device, 5));
        ASSERT_TRUE(waitAvailable(device));
        devices.push_back(device);
    }
    for (int i = 0; i < 41; ++i) {
        s32 thread = -1;
        ASSERT_TRUE(trdevice_get_latch_thread(devices[size_t(i)], thread));
        EXPECT_EQ(thread, i % 40) << "camera " << i;
    }
    // The threads carry their names as the kernel shows them.
    std::map<std::string, int> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    EXPECT_EQ(names["qm latch"], 40);
    for (trdevice_t& device : devices) {
        trdevice_drain(device);
        trdevice_release(device);
    }
}

TEST_F(TrManagerTest, ZeroLengthReadsFlagTheTransportAndDetectionReopensAndReconnects) {
    TestCamera& camera = plug("cam0", 1, "1000");
    cycle();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device));
    mtpdevice_t& mtp = trdevice_mtp(device);
    ASSERT_TRUE(mtp_device_connect(mtp));
    test::TestFault fault;
    fault.operation = 0x1004; // GetStorageIDs
    fault.times = 6;
    fault.data = test::TestDataPhase::Empty;
    camera.addFault(fault);
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    for (int i = 0; i < 6; ++i)
        mtp_device_read(mtp, buffer, 0x1004, mtpparams_t{});
    mtpbuffer_free(buffer);
    trdevice_update(device, m_manager);
    trdevice_post_update(device, m_manager);
    EXPECT_TRUE(trdevice_transport(device).needs_reopen);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_NE(trmanager_update(m_manager) & 4, 0u);
    m_clock.advance(2, TimeUnit::Seconds);
    trmanager_update(m_manager);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1000] attempting to reopen transport: cam0"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1000] transport reopened: cam0"), 1u) << log.text();
    EXPECT_FALSE(trdevice_transport(device).needs_reopen);
    EXPECT_TRUE(trdevice_mtp(device).is_open) << "the camera was connected before: connected again";
    trdevice_release(device);
}

TEST_F(TrManagerTest, ABackendSwitchWaitsForItsDevicesToComeBackFromPoolThreads) {
    plug("icc0", 7, "1000", TRANSPORTTYPE_ICC);
    plug("usb0", 2, "2000", TRANSPORTTYPE_USB);
    cycle();
    trdevice_t device{};
    ASSERT_TRUE(trmanager_find_device(m_manager, string_make("Generic|PTP Camera|1000"), device));
    ASSERT_TRUE(trmanager_dispatch_download(m_manager, device));
    // The reply is only taken in by the camera thread's poll: until then the device is busy.
    set_key("qmcamera.transport_backend", "USB", "ICC");
    trmanager_update(m_manager);
    EXPECT_TRUE(pendingPaths().empty()) << "a device in a pool thread was closed";
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"icc0"})) << "the switch was applied too early";
    ASSERT_TRUE(waitAvailable(device));
    EXPECT_NE(trmanager_update(m_manager) & 1, 0u);
    EXPECT_EQ(pendingPaths(), (std::vector<std::string>{"icc0"}));
    EXPECT_EQ(deviceKeys(), (std::vector<std::string>{"usb0"}));
    trmanager_clear_pending_disconnect(m_manager);
    trdevice_release(device);
}
