#pragma once
// qm::test::FakeCameraFramework: a camera framework (qm/cameratransport/cameraframework.h) for tests
// of the ImageCaptureCore back end. Every callback (browser and device observers, PTP completions)
// comes from the fake's own thread, as the platform's does. It offers devices of any type, scripts a
// device's readiness after requestOpenSession (ready, an open error, never, after a delay), makes
// chosen PTP commands fail, complete late, be held back until released, or never complete, and
// injects events and the other device callbacks.
//
// A device may have a TestCamera behind its pass-through: the Command container is decoded, the
// camera's command, read or write is called by the phase the camera gives the operation (a write
// when data-out bytes came for an operation the camera does not know), and the data-in payload and
// a Response container (with the command's transaction id) go to the completion. While a device's
// session is open, the camera's queued events are sent as event containers.
//
// Install it with install() (the destructor uninstalls it); it must outlive every browser and device
// it made, which liveObjects() lets a test check.

#include "qm/cameratransport/cameraframework.h"
#include "testcamera/datasets.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class TestCamera;

struct FakeCameraDeviceSetup {
    std::string name = "Generic PTP Camera";
    u32 type = CAMERADEVICE_TypeCamera;
    u32 location = 0x14100000;
    std::optional<std::string> uuid = std::string("6E1F0C4A-3B2D-4E8F-9A71-5C0D2B8E4F10");
    u16 vendor = 0x04A9;
    bool can_take_picture = true;
    TestCamera* camera = nullptr; // behind the pass-through; must outlive the device's use
};

enum class FakeReadiness : u8 {
    Ready,     // deviceDidBecomeReady
    OpenError, // device:didOpenSessionWithError: with the script's error
    Never,     // nothing
};

// What follows a requestOpenSession.
struct FakeSessionScript {
    FakeReadiness readiness = FakeReadiness::Ready;
    std::string open_error = "the camera refused the session";
    s64 delay_ms = 0;                 // the readiness (or error) comes this much later
    bool report_open_success = false; // device:didOpenSessionWithError: nil first
    bool hold = false;                // the readiness (or error) is kept until releaseHeld()
};

// Makes chosen PTP commands misbehave: a fault watches the commands of its operation (0: every one),
// lets `after` pass, applies to the next `times` (-1: every one). The first that applies wins.
struct FakePtpFault {
    u16 operation = 0;
    u32 after = 0;
    s32 times = 1;
    std::string error{};             // complete with this error (no data, no response)
    s64 delay_ms = 0;                // complete this much later
    bool hold = false;               // keep the completion until releaseHeld()
    bool never = false;              // never call the completion
    bool no_response = false;        // no Response container
    std::optional<Bytes> response{}; // this Response container in place of the camera's
    bool skip_camera = false;        // the camera is not asked (with `response` or `error`)
};

// The other device callbacks, to inject.
enum class FakeDeviceCallback : u8 {
    OpenSessionOk,
    OpenSessionError,
    CloseSessionOk,
    CloseSessionError,
    BecameReady,
    Removed,
    AddItems,
    RemoveItems,
    Thumbnail,
    Metadata,
    RenameItems,
    CapabilityChanged,
    ContentCatalogComplete,
    AccessRestrictionRemoved,
    AccessRestrictionEnabled,
};

class FakeCameraFramework final : public CameraFramework {
public:
    FakeCameraFramework();
    ~FakeCameraFramework() override;
    FakeCameraFramework(const FakeCameraFramework&) = delete;
    FakeCameraFramework& operator=(const FakeCameraFramework&) = delete;

    void install();
    void uninstall();

    // ---- devices ----

    // Adds a device (browsers that run learn of it, unless notify is false); its id.
    int plug(FakeCameraDeviceSetup setup, bool notify = true);
    // Takes the device away: browsers and its delegate learn of it; its commands fail from now on
    // with "device removed".
    void unplug(int id);
    // The device (empty once unplugged).
    CameraRef<CameraDevice> device(int id) const;
    void setSession(int id, FakeSessionScript script);
    void addFault(int id, FakePtpFault fault);
    // Delivers the held completions and readiness on the framework's thread; how many.
    size_t releaseHeld();
    size_t numHeld() const;

    // ---- injection ----

    // Sends these bytes as an event container (null: a nil event).
    void sendEvent(int id, CameraData container);
    void sendCallback(int id, FakeDeviceCallback callback, u64 count = 0,
                      const std::string& error = "failed");
    // Whether camera events are forwarded (on at start).
    void setEventForwarding(bool on);

    // ---- waits ----

    // Returns once the framework's thread has run every task due by now (delayed ones included
    // when `delayed`).
    void flush(bool delayed = false);

    // ---- record ----

    std::vector<Bytes> commands(int id) const; // Command containers received
    std::vector<Bytes> dataOut(int id) const;  // data-out payloads received (empty when none)
    int openRequests(int id) const;
    int closeRequests(int id) const;
    bool hasDelegate(int id) const;
    // References held on the device by others than the fake.
    int outsideReferences(int id) const;
    u32 browserMask() const;
    int browserStarts() const;
    int browserStops() const;
    bool browserHasDelegate() const;
    // Browsers and devices that still exist.
    int liveObjects() const;
    std::thread::id threadId() const;

    CameraRef<CameraDeviceBrowser> createBrowser() override;

    class Device;
    class Browser;

private:
    struct Task {
        std::chrono::steady_clock::time_point due;
        u64 order = 0;
        std::function<void()> run;
    };
    void post(std::function<void()> run, s64 delay_ms = 0);
    void loop();
    void forwardEvents();
    Device* find(int id) const;
    void passThrough(Device& device, CameraData command, CameraData out_data, CameraPtpCompletion completion);
    void requestOpen(Device& device);
    void objectGone(bool browser, void* object);
    // Calls `call` on the framework's thread for every started browser, each kept alive meanwhile.
    void forEachStartedBrowser(const std::function<void(Browser&)>& call);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Task> m_tasks;
    u64 m_next_order = 0;
    bool m_running_task = false;
    bool m_stop = false;
    bool m_started = false;
    bool m_forward_events = true;
    std::map<int, Device*> m_devices; // one reference each
    std::vector<Browser*> m_browsers; // not counted
    // Passes of the framework's thread calling browsers' delegates: a browser being destroyed waits
    // until none runs, so that no pass calls into it once its last reference is gone.
    int m_browser_passes = 0;
    std::condition_variable m_browser_passes_done;
    std::vector<std::function<void()>> m_held;
    int m_next_id = 1;
    int m_live = 0;
    u32 m_mask = 0;
    int m_starts = 0;
    int m_stops = 0;
    bool m_installed = false;
    std::thread m_thread;

    friend class Device;
    friend class Browser;
};

} // namespace qm::test
