// The camera thread with nothing to do: what it waits on in each state of its transport manager, and
// that a request, a USB arrival, a changed test camera count and end-of-messages each still reach
// it while it sleeps.

#include "qm/camera/cameramessages.h"
#include "qm/cameraserver/cameraserver.h"
#include "qm/cameratransport/transport.h"
#include "qm/cameratransport/trdevice.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/cameratransport/usbtransport.h"
#include "qm/core/config.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "server_fixture.h"
#include "support/fakeclock.h"
#include "support/threadstate.h"
#include "testcamera/fakeusbbus.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace qm::test {
namespace {

// The CameraKey of an event's JSON.
std::string camera_key(const std::string& json) {
    const size_t at = json.find("\"CameraKey\":\"");
    if (at == std::string::npos) return {};
    return json.substr(at + 13, json.find('"', at + 13) - at - 13);
}

bool has_fd(const trwait_t& wait, int fd) {
    for (u32 i = 0; i < wait.num_fds; ++i)
        if (wait.fds[i].fd == fd && (wait.fds[i].events & POLLIN)) return true;
    return false;
}

// ---- what the loop waits on, state by state ----

// The server's manager driven by hand on the test thread, as the loop drives it on the camera thread.
class WaitTable : public ServerTest {
public:
    using ServerTest::plug;
    using ServerTest::unplug;
    void cycle(cameraserver_t& server) {
        trmanager_update(server.manager);
        trmanager_clear_pending_disconnect(server.manager);
    }
    // A cycle once the detection throttle has passed: what was plugged is found.
    void detect(cameraserver_t& server, FakeClock& clock) {
        clock.advance(2, TimeUnit::Seconds);
        trmanager_update(server.manager);
        trmanager_clear_pending_disconnect(server.manager);
    }
    trdevice_t firstDevice(cameraserver_t& server) {
        trdevice_t out{};
        for (auto& [key, device] : trmanager_devices(server.manager))
            trdevice_copy(out, device);
        return out;
    }
};

struct WaitRow {
    const char* state;
    std::function<void(WaitTable&, cameraserver_t&, FakeClock&)> make;
    bool sleeps;
    s64 inputs_bound_ms; // the back ends' and the detection's bound (-1: none); sleeping rows only
};

TEST_F(WaitTable, CameraServerWaitTable) {
    FakeClock clock;
    const WaitRow rows[] = {
        {"nothing present", [](WaitTable&, cameraserver_t&, FakeClock&) {}, true, -1},
        {"detection due in 1.2 s",
         [](WaitTable& t, cameraserver_t& server, FakeClock& c) {
             c.advance(800, TimeUnit::Milliseconds);
             t.plug("cam1", 1, "1001");
             t.cycle(server); // the arrival waits for the detection throttle
         },
         true, 1200},
        {"detection due in 100 ms",
         [](WaitTable& t, cameraserver_t& server, FakeClock& c) {
             c.advance(1900, TimeUnit::Milliseconds);
             t.plug("cam1", 1, "1001");
             t.cycle(server);
         },
         true, 100},
        {"a device open",
         [](WaitTable& t, cameraserver_t& server, FakeClock& c) {
             t.plug("cam1", 1, "1001");
             t.detect(server, c);
             ASSERT_EQ(trmanager_devices(server.manager).size(), 1u);
         },
         false, -1},
        {"a device lost",
         [](WaitTable& t, cameraserver_t& server, FakeClock& c) {
             t.plug("cam1", 1, "1001");
             t.detect(server, c);
             // Lost and still in a pool thread: it waits to be closed.
             trdevice_t device = t.firstDevice(server);
             trdevice_set_available(device, false);
             t.unplug("cam1");
             t.detect(server, c);
             ASSERT_TRUE(trmanager_devices(server.manager).empty());
             trdevice_release(device);
         },
         false, -1},
        {"a back-end switch pending",
         [](WaitTable& t, cameraserver_t& server, FakeClock& c) {
             t.plug("usb1", 1, "1001", {}, TRANSPORTTYPE_USB);
             t.detect(server, c);
             trdevice_t device = t.firstDevice(server);
             ASSERT_TRUE(trdevice_is_valid(device));
             trdevice_set_available(device, false); // busy in a pool thread: the switch waits
             set_key("qmcamera.transport_backend", "ICC");
             t.cycle(server);
             trdevice_release(device);
         },
         false, -1},
        {"a request waiting for a device",
         [](WaitTable&, cameraserver_t& server, FakeClock&) {
             ASSERT_NE(tasktracker_new(server.tasks), nullptr);
         },
         false, -1},
    };
    for (const WaitRow& row : rows) {
        SCOPED_TRACE(row.state);
        set_key("qmcamera.transport_backend", "USB");
        cameraserver_t server;
        ASSERT_TRUE(cameraserver_init(server));
        trmanager_open(server.manager);
        cycle(server);
        row.make(*this, server, clock);
        camerawait_t wait;
        cameraserver_plan_wait(server, wait);
        EXPECT_EQ(wait.sleeps, row.sleeps);
        if (row.sleeps) {
            EXPECT_TRUE(has_fd(wait.inputs, msg_wake_fd())) << "the channel's wake descriptor";
            EXPECT_TRUE(has_fd(wait.inputs, server.key_wake_fd)) << "the watched keys' wake descriptor";
            EXPECT_TRUE(has_fd(wait.inputs, backendFd())) << "the back end's descriptor";
            // No timer of the thread's own: only the back ends and the detection bound the sleep.
            EXPECT_EQ(wait.inputs.timeout_ms, row.inputs_bound_ms);
        } else {
            EXPECT_EQ(wait.inputs.num_fds, 0u);
        }
        while (!array_is_empty(server.tasks.tasks)) {
            task_t<msg_t>* task = array_get(server.tasks.tasks, 0);
            task_cancel(task);
            tasktracker_discard(server.tasks, task);
        }
        trmanager_close(server.manager);
        cameraserver_term(server);
        unplugAll();
    }
    set_key("qmcamera.transport_backend", "USB");
}

// libusb's own time-outs bound the sleep: a transfer time-out due in 5 ms wakes the thread by then.
TEST_F(WaitTable, LibusbTimeoutsBoundTheSleep) {
    FakeUsbBus bus;
    transport_install_backend(TRANSPORTTYPE_USB, nullptr); // the built-in one, over the fake bus
    struct Case {
        std::optional<s64> next_timeout_ms;
        s64 bound_ms;
    } cases[] = {{std::nullopt, -1}, {5, 5}, {0, 0}, {4000, 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound_ms);
        bus.setNextTimeout(c.next_timeout_ms);
        cameraserver_t server;
        ASSERT_TRUE(cameraserver_init(server));
        ASSERT_EQ(transport_backend(TRANSPORTTYPE_USB), &usb_backend());
        trmanager_open(server.manager);
        cycle(server);
        camerawait_t wait;
        cameraserver_plan_wait(server, wait);
        EXPECT_TRUE(wait.sleeps);
        EXPECT_EQ(wait.inputs.timeout_ms, c.bound_ms);
        EXPECT_EQ(wait.inputs.num_fds, 4u) << "the channel, the watched keys, the bus and the test back end";
        trmanager_close(server.manager);
        cameraserver_term(server);
    }
}

// ---- the sleeping thread still hears every input ----

std::atomic<pid_t> g_camera_tid{0};
std::atomic<int> g_sleeps{0};
std::atomic<u64> g_reply_yields{0};

// Records the camera thread, its sleeps and the yields it took after its answers (read before the
// sleep is counted, so a test that sees the sleep sees the yields before it).
void watch_wait(const cameraserver_t& server, camerawait_t& wait) {
    g_camera_tid = current_thread_id();
    g_reply_yields = server.reply_yields;
    if (wait.sleeps) g_sleeps++;
}

class IdleServer : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        g_camera_tid = 0;
        g_sleeps = 0;
        g_reply_yields = 0;
        cameraserver_set_wait_hook(watch_wait);
    }
    void TearDown() override {
        ServerTest::TearDown();
        m_bus.reset(); // after the camera thread, which closes its USB context on the bus
        set_key("qmcamera.num_test_devices", "0");
        cameraserver_set_wait_hook(nullptr);
    }
    // Waits until the camera thread sleeps in its wait.
    bool waitAsleep() {
        return waitFor([] { return g_sleeps > 0; }) && wait_until_polling(g_camera_tid);
    }
    std::unique_ptr<FakeUsbBus> m_bus;
    TestCamera m_usb_camera; // behind the bus; outlives the camera thread

    std::set<std::string> readyCameras() {
        std::set<std::string> keys;
        for (const Received& e : events(CAMMSG_CameraUpdated))
            if (e.json.find("\"CameraStatus\":\"Ready\"") != std::string::npos)
                keys.insert(camera_key(e.json));
        return keys;
    }
};

TEST_F(IdleServer, AnIdleCameraThreadAnswersARequest) {
    start();
    ASSERT_TRUE(waitAsleep());
    const u32 seq = send("{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":20}");
    ASSERT_TRUE(waitFor([&] { return hasReply(seq); })) << "the request woke the thread";
    EXPECT_EQ(replyCount(seq), 1u);
    // Asleep again, it still answers.
    ASSERT_TRUE(waitAsleep());
    const Received again =
        request("{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":20}");
    EXPECT_FALSE(again.bytes.empty());
}

// A requester that looks for its reply without sleeping, on the processor of the camera thread, reads
// it before the thread's next cycle: the idle thread gives up the processor once it has answered,
// instead of keeping it through its bookkeeping until it sleeps again.
TEST_F(IdleServer, ARequesterOnTheSameProcessorReadsItsReplyBeforeTheThreadSleepsAgain) {
    FakeClock clock;
    start();
    ASSERT_TRUE(waitAsleep());
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const bool pinned = sched_setaffinity(g_camera_tid, sizeof(one), &one) == 0;
    constexpr int kRounds = 40;
    int before_sleep = 0;
    bool answered = pinned;
    for (int round = 0; answered && round < kRounds; ++round) {
        answered = wait_until_polling(g_camera_tid);
        // A yield that came back late (another program had the processor) holds the next ones back
        // for a while; the while is over at each round.
        clock.advance(1, TimeUnit::Seconds);
        const int sleeps = g_sleeps;
        const u32 seq =
            send("{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":20}");
        // Looks as a requester's channel does between two entries: never asleep, handing the
        // processor on between looks.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            msg_poll(0, TimeUnit::Zero);
            if (hasReply(seq) || std::chrono::steady_clock::now() > give_up) break;
            std::this_thread::yield();
        }
        answered = answered && hasReply(seq);
        if (answered && g_sleeps == sleeps) before_sleep++;
    }
    sched_setaffinity(g_camera_tid, sizeof(saved), &saved);
    sched_setaffinity(0, sizeof(saved), &saved);
    ASSERT_TRUE(pinned) << "the camera thread could not be moved to the test's processor";
    ASSERT_TRUE(answered) << "a request was not answered, or the camera thread did not go back to sleep";
    EXPECT_GE(before_sleep, kRounds / 8) << "only " << before_sleep << " of " << kRounds
                                         << " replies were read before the thread's next cycle";
}

// A busy thread that shares the camera thread's processor has it for its whole turn at a yield. Once
// yields come back that late close together, the idle thread keeps its processor when it answers
// (here for good: the tick clock stands still), instead of handing it to the busy thread at every
// request. What is counted is the yields the thread took after its answers, not the kernel's
// switches away from it: other programs on a loaded machine take the processor from it too.
TEST_F(IdleServer, AfterALateYieldTheIdleThreadKeepsItsProcessorWhenItAnswers) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "the requester needs a processor of its own";
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t shared;
    CPU_ZERO(&shared);
    CPU_SET(cpu, &shared);
    cpu_set_t others = allowed;
    CPU_CLR(cpu, &others);
    FakeClock clock;
    start();
    ASSERT_TRUE(waitAsleep());
    ASSERT_EQ(sched_setaffinity(0, sizeof(others), &others), 0);
    std::atomic<bool> stop{false};
    pid_t busy_id = 0;
    std::thread busy = start_thread(busy_id, [&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    const bool pinned = sched_setaffinity(busy_id, sizeof(shared), &shared) == 0 &&
                        sched_setaffinity(g_camera_tid, sizeof(shared), &shared) == 0;
    const u64 before = g_reply_yields;
    constexpr int kRounds = 40;
    bool answered = pinned;
    for (int round = 0; answered && round < kRounds; ++round)
        answered =
            wait_until_polling(g_camera_tid) &&
            !request("{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":20}")
                 .bytes.empty();
    // Asleep again: the wait hook has read the count since the last answer's yield.
    answered = answered && wait_until_polling(g_camera_tid);
    const u64 yields = g_reply_yields - before;
    stop = true;
    busy.join();
    sched_setaffinity(g_camera_tid, sizeof(allowed), &allowed);
    sched_setaffinity(0, sizeof(allowed), &allowed);
    ASSERT_TRUE(pinned) << "the camera thread could not be moved to the busy thread's processor";
    ASSERT_TRUE(answered) << "a request was not answered, or the camera thread did not go back to sleep";
    EXPECT_LT(yields, u64(kRounds / 2))
        << yields << " of " << kRounds << " answers were followed by a yield to the busy thread";
}

TEST_F(IdleServer, AUsbCameraPluggedWhileTheThreadSleepsIsDetected) {
    m_bus = std::make_unique<FakeUsbBus>();
    transport_install_backend(TRANSPORTTYPE_USB, nullptr); // the built-in one, over the fake bus
    TestDeviceInfo info = m_usb_camera.deviceInfo();
    info.manufacturer = "Generic";
    info.model = "PTP Camera";
    info.serial_number = "2000";
    m_usb_camera.setDeviceInfo(info);
    m_usb_camera.addStorage(TestStorageInfo{});
    start();
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + m_folder.file("photos") + "\"");
    ASSERT_TRUE(waitAsleep());
    m_bus->plug(fake_usb_camera(), &m_usb_camera); // no message reaches the thread
    ASSERT_TRUE(waitFor([&] { return readyCameras().count(key("2000")) == 1; }));
    stop();
}

TEST_F(IdleServer, RaisingTheTestCameraCountFromAnotherThreadBringsTheCameras) {
    transport_install_backend(TRANSPORTTYPE_Test, nullptr); // the simulated cameras
    start();
    setOptions("\"AutoConnect\":true,\"DownloadPath\":\"" + m_folder.file("photos") + "\"");
    ASSERT_TRUE(waitAsleep());
    std::thread setter([] { set_key("qmcamera.num_test_devices", "2"); });
    setter.join();
    EXPECT_TRUE(waitFor([&] { return readyCameras().size() == 2; }))
        << readyCameras().size() << " cameras ready";
}

TEST_F(IdleServer, EndOfMessagesEndsAnIdleCameraThread) {
    start();
    ASSERT_TRUE(waitAsleep());
    ASSERT_TRUE(msg_send_eom(m_server_id));
    EXPECT_TRUE(waitFor([&] { return threadEnded(); })) << "the thread left its loop";
}

} // namespace
} // namespace qm::test
