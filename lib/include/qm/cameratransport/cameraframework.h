#pragma once
// The platform camera framework as the ImageCaptureCore back end sees it: a device browser that
// lists the cameras attached to the computer and tells its observer when one comes or goes, and
// camera devices that open and close a session and pass whole PTP containers through to the camera.
// Linux has no such framework: the implementation installed at start (cameraframework_linux) has a
// browser that starts, stops and lists nothing; tests install a fake in its place.
// - Browsers and devices are reference counted (retain / release from any thread); a new object
//   starts with one reference, owned by whoever received it. A device stays valid while any
//   reference is held, also after it left the browser.
// - Callbacks (observers and PTP completions) arrive on the framework's own thread. Setting an
//   observer waits until no callback to the previous one is running, so once set_delegate(null)
//   has returned the old observer may be destroyed. A completion is called at most once and is
//   destroyed by the framework when it will not be called any more.

#include "qm/core/base.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Bytes handed across the framework; null stands for no data at all.
using CameraData = std::shared_ptr<const std::vector<u8>>;

CameraData cameradata_make(const u8* bytes, u64 length);

// Device type bits and the browser's type mask bits.
enum : u32 {
    CAMERADEVICE_TypeCamera = 0x1,
    CAMERADEVICE_TypeScanner = 0x2,
    CAMERADEVICE_LocationLocal = 0x100,
    // What the back end browses: cameras on local connections.
    CAMERADEVICE_BrowseMask = CAMERADEVICE_TypeCamera | CAMERADEVICE_LocationLocal,
};

// An object of the framework, counted.
class CameraObject {
public:
    void retain();
    // Destroys the object when the last reference goes.
    void release();

protected:
    CameraObject() = default;
    virtual ~CameraObject() = default;
    CameraObject(const CameraObject&) = delete;
    CameraObject& operator=(const CameraObject&) = delete;

private:
    std::atomic<u32> m_refs{1};
};

// Null-safe forms for handles kept as plain pointers.
void cameraobject_retain(CameraObject* obj);
void cameraobject_release(CameraObject* obj);

// A counted reference: owns one reference of its object.
template <class T> class CameraRef {
public:
    CameraRef() = default;
    // Takes over the reference the caller owns.
    static CameraRef adopt(T* obj) {
        CameraRef ref;
        ref.m_obj = obj;
        return ref;
    }
    // Adds a reference of its own.
    static CameraRef share(T* obj) {
        cameraobject_retain(obj);
        return adopt(obj);
    }
    CameraRef(const CameraRef& other) : m_obj(other.m_obj) { cameraobject_retain(m_obj); }
    CameraRef(CameraRef&& other) noexcept : m_obj(other.m_obj) { other.m_obj = nullptr; }
    CameraRef& operator=(CameraRef other) noexcept {
        std::swap(m_obj, other.m_obj);
        return *this;
    }
    ~CameraRef() { cameraobject_release(m_obj); }
    T* get() const { return m_obj; }
    T* operator->() const { return m_obj; }
    explicit operator bool() const { return m_obj != nullptr; }
    // Gives the reference up to the caller.
    T* detach() {
        T* obj = m_obj;
        m_obj = nullptr;
        return obj;
    }

private:
    T* m_obj = nullptr;
};

class CameraDevice;
class CameraDeviceBrowser;

// What a browser tells its delegate.
class CameraBrowserObserver {
public:
    virtual void browserDidAddDevice(CameraDeviceBrowser& browser, CameraDevice& device,
                                     bool more_coming) = 0;
    virtual void browserDidRemoveDevice(CameraDeviceBrowser& browser, CameraDevice& device,
                                        bool more_going) = 0;

protected:
    ~CameraBrowserObserver() = default;
};

// What a camera device tells its delegate. `error` is null when there was none.
class CameraDeviceObserver {
public:
    virtual void deviceDidOpenSession(CameraDevice& device, const char* error) = 0;
    virtual void deviceDidCloseSession(CameraDevice& device, const char* error) = 0;
    virtual void deviceDidRemove(CameraDevice& device) = 0;
    virtual void deviceDidBecomeReady(CameraDevice& device) = 0;
    // One event container as the camera sent it (null: none).
    virtual void cameraDidReceivePtpEvent(CameraDevice& device, const CameraData& event) = 0;
    virtual void cameraDidAddItems(CameraDevice& device, u64 count) = 0;
    virtual void cameraDidRemoveItems(CameraDevice& device, u64 count) = 0;
    virtual void cameraDidReceiveThumbnail(CameraDevice& device, const char* item, const char* error) = 0;
    virtual void cameraDidReceiveMetadata(CameraDevice& device, const char* item, const char* error) = 0;
    virtual void cameraDidRenameItems(CameraDevice& device, u64 count) = 0;
    virtual void cameraDidChangeCapability(CameraDevice& device) = 0;
    virtual void deviceDidBecomeReadyWithCompleteContentCatalog(CameraDevice& device) = 0;
    virtual void cameraDidRemoveAccessRestriction(CameraDevice& device) = 0;
    virtual void cameraDidEnableAccessRestriction(CameraDevice& device) = 0;

protected:
    ~CameraDeviceObserver() = default;
};

// The end of a PTP pass-through: the data-in payload (null when none came), the Response container
// (null when none came) and the error text (null when there was none).
using CameraPtpCompletion =
    std::function<void(const CameraData& data_in, const CameraData& response, const char* error)>;

class CameraDevice : public CameraObject {
public:
    virtual std::string name() const = 0;
    virtual u32 type() const = 0; // CAMERADEVICE_Type* bits
    virtual u32 usbLocationId() const = 0;
    virtual std::optional<std::string> uuidString() const = 0; // none for some devices
    virtual u16 usbVendorId() const = 0;
    // Whether the device's capabilities hold "can take picture".
    virtual bool canTakePicture() const = 0;

    virtual void setDelegate(CameraDeviceObserver* delegate) = 0;
    // Asynchronous: the result comes through the delegate.
    virtual void requestOpenSession() = 0;
    virtual void requestCloseSession() = 0;
    // Sends a whole Command container and, when not null, the data-out payload; the completion
    // receives what came back.
    virtual void requestSendPtpCommand(const CameraData& command, const CameraData& out_data,
                                       CameraPtpCompletion completion) = 0;
};

class CameraDeviceBrowser : public CameraObject {
public:
    virtual void setDelegate(CameraBrowserObserver* delegate) = 0;
    virtual void setBrowsedDeviceTypeMask(u32 mask) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The devices found so far, each with a reference of the caller's.
    virtual std::vector<CameraRef<CameraDevice>> devices() = 0;
};

class CameraFramework {
public:
    virtual ~CameraFramework() = default;
    // A new browser, not started; empty when it cannot be made.
    virtual CameraRef<CameraDeviceBrowser> createBrowser() = 0;
};

// The framework in use: the Linux one unless another was installed.
CameraFramework& cameraframework();
// Installs a framework (null restores the Linux one). Process-wide; only while no browser or device
// of the previous one is in use. The framework must outlive its use.
void cameraframework_install(CameraFramework* framework);
// The Linux framework: its browser lists no device and says once per process, at its first start,
// that cameras are not found through it.
CameraFramework& cameraframework_linux();
// For tests: the Linux browser's next start says it again.
void cameraframework_linux_rearm_warning();

} // namespace qm
