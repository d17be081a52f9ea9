#include "fuzz/fuzz_device.h"

#include "fuzz/fuzz_catalogue.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/msg.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpproperty.h"
#include "support/tempdir.h"

#include <memory>

namespace qm::test {

namespace {

FakeClock* g_clock = nullptr;

// Every sleep of the driver moves the fake clock on at once.
void advance_clock(s64 value, TimeUnit unit) {
    if (g_clock) g_clock->advance(value, unit);
}

// The folders photos would be saved in; made once for the process (nothing is saved by the
// targets, which never download).
const TempDir& photo_folder() {
    static const TempDir folder;
    return folder;
}

void set_photo_folders() {
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    msgbuilder_begin(builder, 4096, MSGDATATYPE_Object);
    msgbuilder_add_str(builder, CAMFIELD_DownloadPath, String(photo_folder().file("photos").c_str()));
    msgbuilder_add_str(builder, CAMFIELD_FallbackPath, String(photo_folder().file("fallback").c_str()));
    msg_t* msg = nullptr;
    if (msgbuilder_end(builder, &msg) && msg) CameraContext().setOptions(msg_data(msg));
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
}

} // namespace

FuzzDevice::FuzzDevice() {
    g_clock = &clock;
    time_set_sleeper(advance_clock);
    camera.useFakeClock(clock);
    MtpContext open_protocol(true);
    CameraContext options(true);
    set_photo_folders();
    m_ready = fuzz_catalogue_begin(nullptr);
    mtp_device_init(device);
}

FuzzDevice::~FuzzDevice() {
    close();
    mtp_device_cancel_downloads(device);
    mtp_device_reset_counters(device);
    mtp_device_term(device);
    CameraContext().close();
    MtpContext(false).close();
    time_set_sleeper(nullptr);
    g_clock = nullptr;
}

bool FuzzDevice::open() {
    if (!m_ready) return false;
    const TestCallbacks cb = camera.callbacks();
    return mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event, cb.engage_latch,
                           cb.user);
}

bool FuzzDevice::start() {
    if (!open() || !(device.is_open || mtp_device_connect(device))) return false;
    mtp_device_update(device);
    return true;
}

void FuzzDevice::close() {
    if (device.is_open) mtp_device_close(device);
}

void FuzzDevice::refreshSettings() {
    for (MtpProperty& property : device.camera_properties)
        property.update(device);
}

void FuzzDevice::answer(u16 code, std::vector<FuzzBytes> payloads) {
    auto queue = std::make_shared<std::vector<FuzzBytes>>(std::move(payloads));
    auto next = std::make_shared<size_t>(0);
    camera.addOperation(code, TestDirection::DataIn, [queue, next](TestCamera&, TestCall& call) -> u16 {
        if (queue->empty()) return 0x2001;
        call.data_in = (*queue)[std::min(*next, queue->size() - 1)];
        ++*next;
        return 0x2001;
    });
}

} // namespace qm::test
