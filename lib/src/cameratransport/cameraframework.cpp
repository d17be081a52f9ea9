// The camera framework's counted objects, the installed framework and the Linux one, which finds
// no cameras.
#include "qm/cameratransport/cameraframework.h"

#include "qm/core/log.h"

#include <new>

namespace qm {

// Camera objects count their own references and delete themselves when the last one goes, while
// the framework that creates browsers is reached through one process-wide pointer that can be
// swapped at run time. Callers get it from cameraframework(), which falls back to a built-in
// framework whose browser lists no devices and only logs a warning when started. Byte buffers are
// shared read-only copies; a null source gives an empty buffer whatever its length.
CameraData cameradata_make(const u8* bytes, u64 length) {
    if (bytes == nullptr) return std::make_shared<const std::vector<u8>>();
    return std::make_shared<const std::vector<u8>>(bytes, bytes + length);
}

void CameraObject::retain() {
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void CameraObject::release() {
    // The count before the subtraction decides: 1 means this was the last reference. The
    // acquire-release order makes other threads' earlier writes to the object visible before it is
    // deleted.
    const u32 before = m_refs.fetch_sub(1, std::memory_order_acq_rel);
    QM_ASSERT_AS(before > 0, "refs > 0");
    if (before == 1) delete this;
}

void cameraobject_retain(CameraObject* obj) {
    if (obj) obj->retain();
}

void cameraobject_release(CameraObject* obj) {
    if (obj) obj->release();
}

namespace {

std::atomic<bool> g_linux_warned{false};

class LinuxBrowser final : public CameraDeviceBrowser {
public:
    void setDelegate(CameraBrowserObserver*) override {}
    void setBrowsedDeviceTypeMask(u32) override {}
    void start() override {
        // The old value comes back, so only the first start warns until the rearm call clears the
        // flag.
        if (!g_linux_warned.exchange(true))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "ICC: no camera framework on linux-x64, no cameras are found through it; use "
                       "qmcamera.transport_backend USB");
    }
    void stop() override {}
    std::vector<CameraRef<CameraDevice>> devices() override { return {}; }
};

class LinuxFramework final : public CameraFramework {
public:
    CameraRef<CameraDeviceBrowser> createBrowser() override {
        return CameraRef<CameraDeviceBrowser>::adopt(new (std::nothrow) LinuxBrowser());
    }
};

LinuxFramework g_linux;
std::atomic<CameraFramework*> g_framework{nullptr};

} // namespace

CameraFramework& cameraframework() {
    CameraFramework* installed = g_framework.load(std::memory_order_acquire);
    return installed ? *installed : g_linux;
}

// The pointer is borrowed and not deleted here; null brings the Linux framework back.
void cameraframework_install(CameraFramework* framework) {
    g_framework.store(framework, std::memory_order_release);
}

CameraFramework& cameraframework_linux() {
    return g_linux;
}

void cameraframework_linux_rearm_warning() {
    g_linux_warned.store(false);
}

} // namespace qm
