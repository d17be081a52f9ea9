// Detection of the ImageCaptureCore back end: the framework's device browser and its delegate.
#include "qm/cameratransport/cameraframework.h"
#include "qm/cameratransport/icctransport.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include <new>

namespace qm {

// The browser's delegate: notes arrivals and departures for the next update. Runs on the
// framework's thread.
class ICCDriverDelegate final : public CameraBrowserObserver {
public:
    explicit ICCDriverDelegate(iccdriver_t* driver) : m_driver(driver) {}

    void browserDidAddDevice(CameraDeviceBrowser&, CameraDevice& device, bool) override {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                   "ICC browser: device added: %s (type=0x%lx, location=0x%08x)", device.name().c_str(),
                   (unsigned long)device.type(), device.usbLocationId());
        // Only a bit is kept, not the device: several arrivals before the next update merge into
        // one, and iccdriver_detect lists the devices afresh.
        m_driver->flags.fetch_or(ICCDRIVER_DeviceAdded, std::memory_order_acq_rel);
    }
    void browserDidRemoveDevice(CameraDeviceBrowser&, CameraDevice& device, bool) override {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC browser: device removed: %s",
                   device.name().c_str());
        m_driver->flags.fetch_or(ICCDRIVER_DeviceRemoved, std::memory_order_acq_rel);
    }

private:
    // Borrowed: the driver owns this delegate, so it must stay at the same address while it is
    // open.
    iccdriver_t* m_driver;
};

// Sets the closed state, which the other functions recognise by a null browser. Pointers already
// held are overwritten, not released, so an open driver must be closed first.
void iccdriver_init(iccdriver_t& obj) {
    obj.browser = nullptr;
    obj.delegate = nullptr;
    obj.flags.store(0);
}

void iccdriver_term(iccdriver_t& obj) {
    if (obj.browser != nullptr) iccdriver_close(obj);
    obj.flags.store(0);
}

bool iccdriver_open(iccdriver_t& obj) {
    QM_ASSERT_AS(obj.browser == nullptr, "obj.browser == nullptr");
    if (obj.browser != nullptr) return true;
    obj.delegate = new (std::nothrow) ICCDriverDelegate(&obj);
    CameraRef<CameraDeviceBrowser> browser = cameraframework().createBrowser();
    // Either of the two may have failed. The delegate is deleted by hand, which is harmless for
    // null, while a created browser is let go by its CameraRef on return.
    if (obj.delegate == nullptr || !browser) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC: failed to create the device browser");
        delete obj.delegate;
        obj.delegate = nullptr;
        return false;
    }
    // Cleared before the browser starts: callbacks may come from then on, and a later reset would
    // lose an arrival.
    obj.flags.store(0);
    // The reference moves from the CameraRef into the raw pointer; iccdriver_close gives it back.
    obj.browser = browser.detach();
    obj.browser->setDelegate(obj.delegate);
    obj.browser->setBrowsedDeviceTypeMask(CAMERADEVICE_BrowseMask);
    obj.browser->start();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "opened camera transport: ICC");
    return true;
}

void iccdriver_close(iccdriver_t& obj) {
    if (obj.browser != nullptr) {
        obj.browser->setDelegate(nullptr); // no callback reaches the delegate any more
        obj.browser->stop();
        cameraobject_release(obj.browser);
        obj.browser = nullptr;
        // Deleted only after the browser was told to forget it and stopped, since the browser was
        // given a plain pointer to it.
        delete obj.delegate;
        obj.delegate = nullptr;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "closed camera transport: ICC");
}

u32 iccdriver_update(iccdriver_t& obj) {
    // Reads and clears in one step, so a bit set meanwhile by the framework's thread lands in this
    // result or the next. After one arrival and one removal both bits are returned once, then 0.
    return obj.flags.exchange(0, std::memory_order_acq_rel);
}

// Appends an identity for each listed camera; a closed driver adds nothing and still succeeds. On
// false, the identities appended earlier stay in `out`.
bool iccdriver_detect(iccdriver_t& obj, array_t<pnpid_t>& out) {
    if (obj.browser == nullptr) return true;
    std::vector<CameraRef<CameraDevice>> devices = obj.browser->devices();
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC detect: %lu devices from browser",
               (unsigned long)devices.size());
    for (CameraRef<CameraDevice>& device : devices) {
        if (!device) continue;
        const std::string name = device->name();
        const std::optional<std::string> uuid = device->uuidString();
        const u32 type = device->type();
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera,
                   "ICC detect: device=%s type=0x%lx location=0x%08x uuid=%s", name.c_str(),
                   (unsigned long)type, device->usbLocationId(), uuid ? uuid->c_str() : "nil");
        // The type is a bit mask, so a device with further bits set still counts as a camera.
        if ((type & CAMERADEVICE_TypeCamera) == 0) continue;
        pnpid_t id;
        pnpid_init(id);
        id.type = TRANSPORTTYPE_ICC;
        id.port = device->usbLocationId();
        const bool ok =
            string_copy_stdstring(id.path, name) && (!uuid || string_copy_stdstring(id.uid, *uuid));
        id.handle = device.detach(); // the identity owns this reference
        // The handle is already stored here, so pnpid_term gets the reference too when a string
        // copy failed.
        if (!ok || !array_append(out, id)) {
            pnpid_term(id);
            return false;
        }
    }
    return true;
}

bool iccdriver_accept(iccdriver_t& obj, const pnpid_t& id) {
    (void)obj;
    if (id.type != TRANSPORTTYPE_ICC) return false;
    const CameraDevice* device = static_cast<const CameraDevice*>(id.handle);
    // Without a device there is nothing to ask, so the identity is accepted.
    if (device == nullptr) return true;
    if (device->canTakePicture()) return true;
    // A device that cannot take pictures is refused only when its vendor is Nikon.
    return device->usbVendorId() != ICC_VENDOR_NIKON;
}

void icc_handle_retain(void* handle) {
    // Detection stored a CameraDevice pointer as void*, so it is cast back to that same type
    // before it converts to the counted base.
    cameraobject_retain(static_cast<CameraDevice*>(handle));
}

void icc_handle_release(void* handle) {
    cameraobject_release(static_cast<CameraDevice*>(handle));
}

} // namespace qm
