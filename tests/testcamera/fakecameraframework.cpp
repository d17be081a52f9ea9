/*
 * Stands in for the system's camera framework in tests: it offers browsers and devices whose
 * commands a TestCamera answers, and calls their delegates from one thread of its own. Calls from
 * the test or the client record what was asked and queue a task; loop runs the tasks by due time
 * and passes camera events on while none is due. A PTP command goes from requestSendPtpCommand
 * through passThrough, where scripted faults can change, hold or drop the answer, to its
 * completion. One mutex guards the shared state, and delegates and completions are called outside
 * it because they may call back into the framework. Browsers and devices keep a plain pointer to
 * the framework, so references to them must be gone before it is destroyed.
 */
#include "testcamera/fakecameraframework.h"

#include "qm/core/context.h"
#include "qm/mtp/mtpbuffer.h"
#include "testcamera/testcamera.h"

#include <algorithm>
#include <cstring>

namespace qm::test {

namespace {

// The bytes are shared and constant, so a queued task and the completion can hold the same data
// without copying it.
CameraData data_of(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

} // namespace

// ---- objects ----

class FakeCameraFramework::Device final : public CameraDevice {
public:
    Device(FakeCameraFramework* framework, int id, FakeCameraDeviceSetup setup)
        : m_framework(framework), m_id(id), m_setup(std::move(setup)) {}
    // Takes the framework's mutex through objectGone, so the last reference to a device must never
    // be dropped while that mutex is held.
    ~Device() override { m_framework->objectGone(false, this); }

    std::string name() const override { return m_setup.name; }
    u32 type() const override { return m_setup.type; }
    u32 usbLocationId() const override { return m_setup.location; }
    std::optional<std::string> uuidString() const override { return m_setup.uuid; }
    u16 usbVendorId() const override { return m_setup.vendor; }
    bool canTakePicture() const override { return m_setup.can_take_picture; }

    // Waits for a callback running on another thread. Once a call with null returns there, the old
    // delegate gets no further calls and may be destroyed.
    void setDelegate(CameraDeviceObserver* delegate) override {
        std::lock_guard guard(m_delegate_lock);
        m_delegate = delegate;
    }
    void requestOpenSession() override { m_framework->requestOpen(*this); }
    // The session counts as closed at once, which keeps the next forwardEvents from picking this
    // device, while the delegate hears of it later on the framework's thread.
    void requestCloseSession() override {
        {
            std::lock_guard guard(m_framework->m_mutex);
            ++close_requests;
            session_open = false;
        }
        CameraRef<Device> self = CameraRef<Device>::share(this);
        m_framework->post([self] {
            self->notify([&](CameraDeviceObserver& d) { d.deviceDidCloseSession(*self.get(), nullptr); });
        });
    }
    // Records the command on the caller's thread, before any fault or unplugging is looked at, so
    // commands that fail or are never answered appear in the record too. The camera sees the
    // command only when the queued task runs.
    void requestSendPtpCommand(const CameraData& command, const CameraData& out_data,
                               CameraPtpCompletion completion) override {
        {
            std::lock_guard guard(m_framework->m_mutex);
            // A null command or null data is recorded as empty bytes, so entry n of commands and
            // entry n of data_out belong to the same request.
            commands.push_back(command ? *command : Bytes{});
            data_out.push_back(out_data ? *out_data : Bytes{});
        }
        CameraRef<Device> self = CameraRef<Device>::share(this);
        m_framework->post([self, command, out_data, completion = std::move(completion)]() mutable {
            self->m_framework->passThrough(*self.get(), command, out_data, std::move(completion));
        });
    }

    // Calls the delegate, on the framework's thread; none set: nothing.
    template <class F> void notify(F f) {
        std::lock_guard guard(m_delegate_lock);
        if (m_delegate) f(*m_delegate);
    }
    bool hasDelegate() {
        std::lock_guard guard(m_delegate_lock);
        return m_delegate != nullptr;
    }

    FakeCameraFramework* m_framework;
    const int m_id;
    const FakeCameraDeviceSetup m_setup;
    // The framework's mutex guards these.
    FakeSessionScript script{};
    // passThrough tries these in the order they were added and spends them as they apply.
    std::vector<FakePtpFault> faults;
    std::vector<Bytes> commands;
    std::vector<Bytes> data_out;
    // Counts requests, whatever becomes of them.
    int open_requests = 0;
    int close_requests = 0;
    // Becomes true when the scripted readiness is delivered, not when the open is requested.
    // forwardEvents passes on camera events only for devices where it is set.
    bool session_open = false;
    // Clients may hold a device after it has left the framework's map; this flag makes its later
    // commands end with an error.
    bool unplugged = false;

private:
    // Held during the whole callback and recursive, so a delegate can set or clear itself on this
    // device from inside its own callback.
    std::recursive_mutex m_delegate_lock;
    CameraDeviceObserver* m_delegate = nullptr;
};

// The framework lists browsers by plain pointer and holds no reference, so a browser lives as long
// as its client wants. Its destructor takes it off that list.
class FakeCameraFramework::Browser final : public CameraDeviceBrowser {
public:
    explicit Browser(FakeCameraFramework* framework) : m_framework(framework) {}
    // objectGone waits here until no notification pass may still use this pointer, while the
    // members are still intact. The last reference must therefore not be dropped inside a browser
    // callback, since that pass could then never end.
    ~Browser() override { m_framework->objectGone(true, this); }

    void setDelegate(CameraBrowserObserver* delegate) override {
        std::lock_guard guard(m_delegate_lock);
        m_delegate = delegate;
    }
    // The mask is only stored for the test to read; it filters neither devices() nor the
    // notifications.
    void setBrowsedDeviceTypeMask(u32 mask) override {
        std::lock_guard guard(m_framework->m_mutex);
        m_framework->m_mask = mask;
    }
    // Announces nothing itself: a device whose add notice has already run is found only through
    // devices().
    void start() override {
        std::lock_guard guard(m_framework->m_mutex);
        ++m_framework->m_starts;
        started = true;
    }
    void stop() override {
        std::lock_guard guard(m_framework->m_mutex);
        ++m_framework->m_stops;
        started = false;
    }
    // Gives new references to the devices plugged in now, in order of their ids. Before start and
    // after stop the list is empty.
    std::vector<CameraRef<CameraDevice>> devices() override {
        std::lock_guard guard(m_framework->m_mutex);
        std::vector<CameraRef<CameraDevice>> list;
        if (!started) return list;
        for (auto& [id, device] : m_framework->m_devices)
            list.push_back(CameraRef<CameraDevice>::share(device));
        return list;
    }

    template <class F> void notify(F f) {
        std::lock_guard guard(m_delegate_lock);
        if (m_delegate) f(*m_delegate);
    }
    bool hasDelegate() {
        std::lock_guard guard(m_delegate_lock);
        return m_delegate != nullptr;
    }

    bool started = false; // the framework's mutex

private:
    FakeCameraFramework* m_framework;
    // Recursive for the same reason as the device's lock: a callback may change the delegate of
    // the browser that is calling it.
    std::recursive_mutex m_delegate_lock;
    CameraBrowserObserver* m_delegate = nullptr;
};

// ---- the framework ----

FakeCameraFramework::FakeCameraFramework() {
    m_thread = std::thread([this] { loop(); });
    // The thread's own runtime exists before the test counts its memory.
    std::unique_lock guard(m_mutex);
    m_idle.wait(guard, [&] { return m_started; });
}

FakeCameraFramework::~FakeCameraFramework() {
    // Unhooks the framework first, before its thread stops serving requests.
    uninstall();
    {
        std::lock_guard guard(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Joined before the queues are emptied, so no task is running while they are taken apart.
    m_thread.join();
    std::deque<Task> tasks;
    std::vector<std::function<void()>> held;
    std::map<int, Device*> devices;
    {
        // Moved into locals because releasing a device can run its destructor, which takes this
        // mutex in objectGone.
        std::lock_guard guard(m_mutex);
        tasks.swap(m_tasks);
        held.swap(m_held);
        devices.swap(m_devices);
    }
    tasks.clear(); // releases what the tasks hold, outside the mutex
    held.clear();
    // Gives back the reference the map held for each device still plugged in.
    for (auto& [id, device] : devices)
        device->release();
}

void FakeCameraFramework::install() {
    cameraframework_install(this);
    m_installed = true;
}

// Clears the global hook only if this object set it, so a second call, or the destructor after an
// explicit call, does nothing.
void FakeCameraFramework::uninstall() {
    if (m_installed) cameraframework_install(nullptr);
    m_installed = false;
}

// The new object's own reference passes to the caller through adopt; the entry in m_browsers is a
// bare pointer.
CameraRef<CameraDeviceBrowser> FakeCameraFramework::createBrowser() {
    Browser* browser = new Browser(this);
    std::lock_guard guard(m_mutex);
    m_browsers.push_back(browser);
    ++m_live;
    return CameraRef<CameraDeviceBrowser>::adopt(browser);
}

// Called from the destructors of both kinds of object. Only a browser has to wait for running
// passes, since forEachStartedBrowser uses bare browser pointers while tasks hold references to
// their devices.
void FakeCameraFramework::objectGone(bool browser, void* object) {
    std::unique_lock guard(m_mutex);
    if (browser) m_browser_passes_done.wait(guard, [&] { return m_browser_passes == 0; });
    --m_live;
    if (browser)
        m_browsers.erase(std::remove(m_browsers.begin(), m_browsers.end(), object), m_browsers.end());
}

// Copies the list under the mutex and calls outside it, so a callback can use the framework. The
// pass count, raised under the same lock as the copy, keeps the copied pointers valid until the
// calls are done.
void FakeCameraFramework::forEachStartedBrowser(const std::function<void(Browser&)>& call) {
    std::vector<Browser*> browsers;
    {
        std::lock_guard guard(m_mutex);
        for (Browser* b : m_browsers)
            if (b->started) browsers.push_back(b);
        ++m_browser_passes;
    }
    for (Browser* b : browsers)
        call(*b);
    {
        std::lock_guard guard(m_mutex);
        --m_browser_passes;
    }
    m_browser_passes_done.notify_all();
}

// The device's first reference stays with m_devices until unplug or the destructor. With notify
// false no callback is sent, and the device shows up only in devices().
int FakeCameraFramework::plug(FakeCameraDeviceSetup setup, bool notify) {
    Device* device = nullptr;
    int id = 0;
    {
        std::lock_guard guard(m_mutex);
        id = m_next_id++;
        device = new Device(this, id, std::move(setup));
        m_devices[id] = device;
        ++m_live;
    }
    if (notify) {
        CameraRef<Device> ref = CameraRef<Device>::share(device);
        // The started browsers are looked up when the task runs, so one started between this call
        // and the task is told as well. The captured reference keeps the device alive even if it
        // is unplugged first.
        post([this, ref] {
            forEachStartedBrowser([&](Browser& b) {
                b.notify([&](CameraBrowserObserver& d) { d.browserDidAddDevice(b, *ref.get(), false); });
            });
        });
    }
    return id;
}

// The device leaves devices() and the lookups by id at once, but the callbacks come later from the
// queue: first the device's own delegate, then the browsers. An unknown id, or one already
// unplugged, does nothing.
void FakeCameraFramework::unplug(int id) {
    Device* device = nullptr;
    {
        std::lock_guard guard(m_mutex);
        auto it = m_devices.find(id);
        if (it == m_devices.end()) return;
        device = it->second;
        device->unplugged = true;
        device->session_open = false;
        m_devices.erase(it);
    }
    // Takes over the map's reference without adding one. Once the task is gone, only clients'
    // references and those of other queued or held work keep the device alive.
    CameraRef<Device> ref = CameraRef<Device>::adopt(device); // the framework's reference
    post([this, ref] {
        ref->notify([&](CameraDeviceObserver& d) { d.deviceDidRemove(*ref.get()); });
        forEachStartedBrowser([&](Browser& b) {
            b.notify([&](CameraBrowserObserver& d) { d.browserDidRemoveDevice(b, *ref.get(), false); });
        });
    });
}

// The caller holds the mutex. Null for an id never given out or already unplugged.
FakeCameraFramework::Device* FakeCameraFramework::find(int id) const {
    auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : it->second;
}

CameraRef<CameraDevice> FakeCameraFramework::device(int id) const {
    std::lock_guard guard(m_mutex);
    Device* device = find(id);
    return device ? CameraRef<CameraDevice>::share(device) : CameraRef<CameraDevice>();
}

// requestOpen copies the script, so a change affects only later open requests, not one already
// queued or held.
void FakeCameraFramework::setSession(int id, FakeSessionScript script) {
    std::lock_guard guard(m_mutex);
    if (Device* device = find(id)) device->script = std::move(script);
}

void FakeCameraFramework::addFault(int id, FakePtpFault fault) {
    std::lock_guard guard(m_mutex);
    if (Device* device = find(id)) device->faults.push_back(std::move(fault));
}

// Held session results and held PTP answers share one list and are queued again in the order they
// were held. The list is swapped out first because post takes the mutex itself.
size_t FakeCameraFramework::releaseHeld() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard guard(m_mutex);
        held.swap(m_held);
    }
    const size_t count = held.size();
    for (auto& run : held)
        post(std::move(run));
    return count;
}

size_t FakeCameraFramework::numHeld() const {
    std::lock_guard guard(m_mutex);
    return m_held.size();
}

void FakeCameraFramework::setEventForwarding(bool on) {
    std::lock_guard guard(m_mutex);
    m_forward_events = on;
}

// Sends the container as given, whether or not a session is open or event forwarding is on.
void FakeCameraFramework::sendEvent(int id, CameraData container) {
    std::lock_guard guard(m_mutex);
    Device* device = find(id);
    if (device == nullptr) return;
    CameraRef<Device> ref = CameraRef<Device>::share(device);
    // Queued directly instead of through post, which would lock the mutex this method already
    // holds.
    m_tasks.push_back(Task{std::chrono::steady_clock::now(), m_next_order++, [ref, container] {
                               ref->notify([&](CameraDeviceObserver& d) {
                                   d.cameraDidReceivePtpEvent(*ref.get(), container);
                               });
                           }});
    m_wake.notify_all();
}

// Makes one delegate call and changes no state of the fake: OpenSessionOk does not open the
// session for event forwarding, and Removed does not unplug the device.
void FakeCameraFramework::sendCallback(int id, FakeDeviceCallback callback, u64 count,
                                       const std::string& error) {
    CameraRef<Device> ref;
    {
        std::lock_guard guard(m_mutex);
        Device* device = find(id);
        if (device == nullptr) return;
        ref = CameraRef<Device>::share(device);
    }
    // The error text is captured by value because the caller's string may be gone when the task
    // runs.
    post([ref, callback, count, error] {
        Device& dev = *ref.get();
        ref->notify([&](CameraDeviceObserver& d) {
            switch (callback) {
            case FakeDeviceCallback::OpenSessionOk:
                d.deviceDidOpenSession(dev, nullptr);
                break;
            case FakeDeviceCallback::OpenSessionError:
                d.deviceDidOpenSession(dev, error.c_str());
                break;
            case FakeDeviceCallback::CloseSessionOk:
                d.deviceDidCloseSession(dev, nullptr);
                break;
            case FakeDeviceCallback::CloseSessionError:
                d.deviceDidCloseSession(dev, error.c_str());
                break;
            case FakeDeviceCallback::BecameReady:
                d.deviceDidBecomeReady(dev);
                break;
            case FakeDeviceCallback::Removed:
                d.deviceDidRemove(dev);
                break;
            case FakeDeviceCallback::AddItems:
                d.cameraDidAddItems(dev, count);
                break;
            case FakeDeviceCallback::RemoveItems:
                d.cameraDidRemoveItems(dev, count);
                break;
            case FakeDeviceCallback::Thumbnail:
                d.cameraDidReceiveThumbnail(dev, "IMG_0001.JPG", nullptr);
                break;
            case FakeDeviceCallback::Metadata:
                d.cameraDidReceiveMetadata(dev, "IMG_0001.JPG", nullptr);
                break;
            case FakeDeviceCallback::RenameItems:
                d.cameraDidRenameItems(dev, count);
                break;
            case FakeDeviceCallback::CapabilityChanged:
                d.cameraDidChangeCapability(dev);
                break;
            case FakeDeviceCallback::ContentCatalogComplete:
                d.deviceDidBecomeReadyWithCompleteContentCatalog(dev);
                break;
            case FakeDeviceCallback::AccessRestrictionRemoved:
                d.cameraDidRemoveAccessRestriction(dev);
                break;
            case FakeDeviceCallback::AccessRestrictionEnabled:
                d.cameraDidEnableAccessRestriction(dev);
                break;
            }
        });
    });
}

// Up to two callbacks follow one request: an optional report that the session opened, then
// readiness or an open error. Only the second can be held or delayed. With readiness Never the
// first may still come, and nothing after it.
void FakeCameraFramework::requestOpen(Device& device) {
    FakeSessionScript script;
    {
        std::lock_guard guard(m_mutex);
        ++device.open_requests;
        script = device.script;
    }
    CameraRef<Device> ref = CameraRef<Device>::share(&device);
    if (script.report_open_success)
        post([ref] {
            ref->notify([&](CameraDeviceObserver& d) { d.deviceDidOpenSession(*ref.get(), nullptr); });
        });
    if (script.readiness == FakeReadiness::Never) return;
    std::function<void()> deliver = [this, ref, script] {
        if (script.readiness == FakeReadiness::Ready) {
            {
                std::lock_guard guard(m_mutex);
                // The device may have been unplugged between the request and this delivery; its
                // session then stays closed.
                ref->session_open = !ref->unplugged;
            }
            ref->notify([&](CameraDeviceObserver& d) { d.deviceDidBecomeReady(*ref.get()); });
        } else {
            ref->notify([&](CameraDeviceObserver& d) {
                d.deviceDidOpenSession(*ref.get(), script.open_error.c_str());
            });
        }
    };
    // Left off the task queue, so flush does not wait for it; releaseHeld queues it later.
    if (script.hold) {
        std::lock_guard guard(m_mutex);
        m_held.push_back(std::move(deliver));
        return;
    }
    post(std::move(deliver), script.delay_ms);
}

// Runs on the framework's thread as a queued task. It reads the command container, picks at most
// one fault, lets the camera carry out the operation unless something prevents it, then applies
// the fault to the answer.
void FakeCameraFramework::passThrough(Device& device, CameraData command, CameraData out_data,
                                      CameraPtpCompletion completion) {
    std::optional<FakePtpFault> fault;
    bool unplugged = false;
    const Bytes bytes = command ? *command : Bytes{};
    // The header takes 12 bytes: length, type, code and transaction id, low byte first. The length
    // field must equal the real size and the type must be 1, a command. Otherwise code stays 0,
    // and only faults with operation 0 can match.
    const bool valid =
        bytes.size() >= 12 && get_u32(bytes, 0) == bytes.size() && bytes[4] == 1 && bytes[5] == 0;
    const u16 code = valid ? u16(bytes[6] | (bytes[7] << 8)) : 0;
    const u32 txn = valid ? get_u32(bytes, 8) : 0;
    {
        std::lock_guard guard(m_mutex);
        unplugged = device.unplugged;
        // Operation 0 matches any command. With after 2 and times 1, the first two matching
        // commands only count after down to 0, and the third takes the fault and erases it. With
        // times 0 the fault is never used up. Once one fault is chosen, later ones that are due
        // keep their uses for another command, but those still counting down go on counting.
        for (auto it = device.faults.begin(); it != device.faults.end();) {
            if (it->operation != 0 && it->operation != code) {
                ++it;
            } else if (it->after > 0) {
                --it->after;
                ++it;
            } else if (fault) {
                ++it;
            } else {
                fault = *it;
                it = (it->times > 0 && --it->times == 0) ? device.faults.erase(it) : it + 1;
            }
        }
    }
    // Returns before the camera is reached, so the operation has no effect on it either.
    if (fault && fault->never) return; // the completion is dropped unanswered

    CameraData data_in;
    CameraData response;
    std::string error;
    if (!valid) {
        error = "invalid command container";
    } else if (unplugged) {
        // The remaining branches decide whether the camera is asked. With skip_camera set it is
        // left out without an error, even for a device with no camera, and data and response stay
        // null unless the fault supplies a response.
        error = "device removed";
    } else if (device.m_setup.camera == nullptr && !(fault && fault->skip_camera)) {
        error = "no camera behind the device";
    } else if (!(fault && fault->skip_camera)) {
        TestCamera& camera = *device.m_setup.camera;
        mtpparams_t params{};
        // A 20-byte command carries (20 - 12) / 4 = 2 parameters. Leftover bytes that do not fill
        // a parameter are ignored, and so is anything past the eighth.
        params.count = std::min<u32>(u32((bytes.size() - 12) / 4), 8);
        for (u32 i = 0; i < params.count; ++i)
            params.values[i] = get_u32(bytes, 12 + 4 * i);
        mtpparams_t answer{};
        u32 camera_txn = 0;
        mtpbuffer_t buffer;
        mtpbuffer_init(buffer);
        // The camera's own table decides the direction. For an operation it does not know, the
        // presence of outgoing data does.
        const TestDirection direction =
            camera.operationDirection(code).value_or(out_data ? TestDirection::DataOut : TestDirection::None);
        u16 rc = 0;
        if (direction == TestDirection::DataIn) {
            rc = camera.read(0, code, params, answer, camera_txn, buffer);
            // Without a header the camera sent no data phase and data_in stays null; a data phase
            // with no payload gives empty bytes instead, so the completion can tell the two apart.
            if (mtpbuffer_header(buffer) != nullptr) {
                const u64 size = mtpbuffer_payload_size(buffer);
                data_in =
                    data_of(size ? Bytes(mtpbuffer_ptr(buffer), mtpbuffer_ptr(buffer) + size) : Bytes{});
            }
        } else if (direction == TestDirection::DataOut) {
            mtpbuffer_reset(buffer);
            if (out_data && !out_data->empty()) {
                u8* p = nullptr;
                if (mtpbuffer_lock_append(buffer, out_data->size(), &p)) {
                    memcpy(p, out_data->data(), out_data->size());
                    mtpbuffer_unlock_append(buffer, out_data->size());
                }
            }
            rc = camera.write(0, code, params, answer, camera_txn, buffer);
        } else {
            rc = camera.command(0, code, params, answer, camera_txn);
        }
        mtpbuffer_free(buffer);
        // Builds the response container: the 12-byte header with type 3, then the answer's
        // parameters, so two parameters make a length of 20. The transaction id is the one from
        // the command, not the camera's own count.
        Bytes reply;
        put_u32(reply, 12 + 4 * answer.count);
        put_u16(reply, 3);
        put_u16(reply, rc);
        put_u32(reply, txn);
        for (u32 i = 0; i < answer.count; ++i)
            put_u32(reply, answer.values[i]);
        response = data_of(std::move(reply));
    }
    // Applied after the camera has acted: with a scripted error the operation may have taken
    // effect on the camera although the client sees a failure. The scripted response comes last,
    // so it stands even beside an error or no_response.
    if (fault) {
        if (!fault->error.empty()) {
            error = fault->error;
            data_in = nullptr;
            response = nullptr;
        }
        if (fault->no_response) response = nullptr;
        if (fault->response) response = data_of(*fault->response);
    }

    std::function<void()> deliver = [completion = std::move(completion), data_in, response, error] {
        completion(data_in, response, error.empty() ? nullptr : error.c_str());
    };
    // A held or delayed answer does not block the thread, so a later command can be answered
    // before this one. Otherwise the completion runs right here, before the next task.
    if (fault && fault->hold) {
        std::lock_guard guard(m_mutex);
        m_held.push_back(std::move(deliver));
    } else if (fault && fault->delay_ms > 0) {
        post(std::move(deliver), fault->delay_ms);
    } else {
        deliver();
    }
}

// ---- the framework's thread ----

void FakeCameraFramework::post(std::function<void()> run, s64 delay_ms) {
    std::lock_guard guard(m_mutex);
    m_tasks.push_back(Task{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                           m_next_order++, std::move(run)});
    m_wake.notify_all();
}

// Queues a marker and waits until it has run, by which time the tasks due before it have run too.
// A task due in 50 ms is left waiting unless delayed is set; then markers are repeated until the
// queue is found empty. Held work is not waited for. It must be called from another thread, since
// the marker can only run on the framework's own.
void FakeCameraFramework::flush(bool delayed) {
    for (;;) {
        // Shared with the marker, which can still be queued when a stop ends this wait.
        auto done = std::make_shared<bool>(false);
        post([this, done] {
            std::lock_guard guard(m_mutex);
            *done = true;
            m_idle.notify_all();
        });
        std::unique_lock guard(m_mutex);
        m_idle.wait(guard, [&] { return *done || m_stop; });
        if (!delayed || m_tasks.empty() || m_stop) return;
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Takes references to the open devices under the mutex and delivers outside it, so a delegate may
// send commands from its event callback. Events are taken from the camera even when the device has
// no delegate.
void FakeCameraFramework::forwardEvents() {
    std::vector<std::pair<CameraRef<Device>, TestCamera*>> open;
    {
        std::lock_guard guard(m_mutex);
        if (!m_forward_events) return;
        for (auto& [id, device] : m_devices) {
            if (device->session_open && device->m_setup.camera)
                open.emplace_back(CameraRef<Device>::share(device), device->m_setup.camera);
        }
    }
    for (auto& entry : open) {
        // Named apart from the pair: clang 14 does not capture structured bindings in lambdas.
        auto& device = entry.first;
        auto& camera = entry.second;
        mtpdeviceevent_t event;
        while (camera->popEvent(event)) {
            // An event container of 16 bytes: the 12-byte header with type 4 and one parameter.
            Bytes container;
            put_u32(container, 16);
            put_u16(container, 4);
            put_u16(container, event.code);
            put_u32(container, 0xFFFFFFFF);
            put_u32(container, event.param);
            const CameraData data = data_of(std::move(container));
            device->notify([&](CameraDeviceObserver& d) { d.cameraDidReceivePtpEvent(*device.get(), data); });
        }
    }
}

void FakeCameraFramework::loop() {
    // Done on this thread before m_started is set, so the constructor returns only when the
    // thread's context exists.
    context_init();
    {
        std::lock_guard guard(m_mutex);
        m_started = true;
        m_idle.notify_all();
    }
    for (;;) {
        Task task;
        {
            std::unique_lock guard(m_mutex);
            for (;;) {
                // Checked before a task is picked, so stopping leaves even due tasks unrun; the
                // destructor releases them.
                if (m_stop) break;
                // Takes the earliest due task, and of equal ones the first posted. The queue
                // itself is not sorted, since a delayed task may stand ahead of one due now.
                auto first =
                    std::min_element(m_tasks.begin(), m_tasks.end(), [](const Task& a, const Task& b) {
                        return a.due != b.due ? a.due < b.due : a.order < b.order;
                    });
                const auto now = std::chrono::steady_clock::now();
                if (first != m_tasks.end() && first->due <= now) {
                    task = std::move(*first);
                    m_tasks.erase(first);
                    break;
                }
                // Sleeps 2 ms at most, so the camera's events are polled even when nothing is
                // posted. With the next task due in 1 ms it sleeps 1 ms; with one due in 50 ms it
                // still wakes after 2.
                auto until = now + std::chrono::milliseconds(2);
                if (first != m_tasks.end() && first->due < until) until = first->due;
                m_wake.wait_until(guard, until);
                // An early wake with a task in the queue goes straight back to picking one; events
                // wait for a quiet moment. The mutex is released because forwardEvents locks it
                // and calls delegates.
                if (!m_stop && (m_tasks.empty() || until <= std::chrono::steady_clock::now())) {
                    guard.unlock();
                    forwardEvents();
                    guard.lock();
                }
            }
            if (m_stop) break;
        }
        task.run();
        // Dropping the last reference to a device here runs its destructor, which needs the mutex.
        task.run = nullptr; // what it holds goes outside the mutex
    }
    context_term();
}

// ---- record ----

std::vector<Bytes> FakeCameraFramework::commands(int id) const {
    // Returns a copy. The record is found through the device's id and is empty once the device is
    // unplugged, so read it before that.
    std::lock_guard guard(m_mutex);
    const Device* device = find(id);
    return device ? device->commands : std::vector<Bytes>{};
}

std::vector<Bytes> FakeCameraFramework::dataOut(int id) const {
    std::lock_guard guard(m_mutex);
    const Device* device = find(id);
    return device ? device->data_out : std::vector<Bytes>{};
}

// Also 0 after the device is unplugged, like the other lookups by id.
int FakeCameraFramework::openRequests(int id) const {
    std::lock_guard guard(m_mutex);
    const Device* device = find(id);
    return device ? device->open_requests : 0;
}

int FakeCameraFramework::closeRequests(int id) const {
    std::lock_guard guard(m_mutex);
    const Device* device = find(id);
    return device ? device->close_requests : 0;
}

bool FakeCameraFramework::hasDelegate(int id) const {
    Device* device = nullptr;
    {
        std::lock_guard guard(m_mutex);
        device = find(id);
    }
    return device && device->hasDelegate();
}

u32 FakeCameraFramework::browserMask() const {
    std::lock_guard guard(m_mutex);
    return m_mask;
}

int FakeCameraFramework::browserStarts() const {
    std::lock_guard guard(m_mutex);
    return m_starts;
}

int FakeCameraFramework::browserStops() const {
    std::lock_guard guard(m_mutex);
    return m_stops;
}

bool FakeCameraFramework::browserHasDelegate() const {
    std::lock_guard guard(m_mutex);
    for (Browser* b : m_browsers)
        if (b->hasDelegate()) return true;
    return false;
}

// Counts browsers and devices not yet destroyed, including plugged devices only the framework
// holds. With one device plugged and one browser alive it is 2. A device still counted after it is
// unplugged and the queue has run is held by a client or by held work.
int FakeCameraFramework::liveObjects() const {
    std::lock_guard guard(m_mutex);
    return m_live;
}

std::thread::id FakeCameraFramework::threadId() const {
    return m_thread.get_id();
}

} // namespace qm::test
