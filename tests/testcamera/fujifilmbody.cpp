// The test camera's Fujifilm body: the property table of an X-T4, the two-step remote release on
// the tick clock, objects counted by GetNumObjects and live view as an open capture.

#include "testcamera/fujifilmbody.h"

#include "qm/core/time.h"

#include <algorithm>

namespace qm::test {

namespace {

// Plays a camera body by registering operation handlers on a TestCamera, whose property table and
// object store hold the visible state. A half press queues timed property changes in m_changes.
// Nothing runs in the background, so the property, capture and object-count handlers first call
// applyDue, which writes the changes whose tick has come. Live view is a flag plus one frame
// object, renewed when the object count is asked for. Scripting calls shape later answers, and the
// record calls return what the handlers noted.
constexpr u16 OPF_GetNumObjects = 0x1006;
constexpr u16 OPF_TerminateOpenCapture = 0x1018;
constexpr u16 OPF_InitiateOpenCapture = 0x101C;
constexpr u16 PROPF_LiveZoom = 0xD01B;
constexpr u16 PROPF_FocusPos = 0xD171;
constexpr u16 PROPF_CaptureFunction = 0xD208;
constexpr u16 PROPF_AFStatus = 0xD209;
constexpr u16 PROPF_ReleaseStatus = 0xD224;
// Equals the half-press function code, but this is a bit of ReleaseStatus, not a value of 0xD208.
constexpr u16 READY_BIT = 0x0200;

// The X-T4's table as the driver reads it.
std::vector<TestPropDesc> xt4_properties() {
    using namespace ptp;
    return {
        test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 400, 560}),
        test_prop_enum(0x500D, MTPDATATYPE_INT32, 7812, {7812, 64000060, -1}),
        test_prop_enum(0x5010, MTPDATATYPE_INT16, 0, {-333, 0, 333}),
        test_prop_enum(0x500E, MTPDATATYPE_UINT16, 1, {1, 3, 4, 6}),
        test_prop_enum(0x500A, MTPDATATYPE_UINT16, 0x8001, {1, 0x8001, 0x8002}),
        test_prop_enum(0x5005, MTPDATATYPE_UINT16, 2, {2, 4, 0x8006}),
        test_prop_text_enum(0x5003, "6240x4160", {"6240x4160", "4416x2944", "3120x2080"}),
        test_prop_enum(0xD018, MTPDATATYPE_UINT16, 2, {1, 2, 4}),
        test_prop_enum(0xD201, MTPDATATYPE_UINT16, 4, {2, 3, 4}),
        test_prop_enum(0xD207, MTPDATATYPE_UINT16, 1, {1, 2}),
        test_prop_value(0xD208, MTPDATATYPE_UINT16, 0),
        test_prop_value(0xD209, MTPDATATYPE_UINT16, 0, 0),
        test_prop_value(0xD224, MTPDATATYPE_UINT16, 0, 0),
        test_prop_enum(0xD10A, MTPDATATYPE_UINT16, 2, {1, 2}),
        test_prop_enum(0xD10B, MTPDATATYPE_UINT16, 2, {1, 2}),
        test_prop_enum(0xD20C, MTPDATATYPE_UINT16, 1, {1, 2, 3, 4}),
        test_prop_value(0xD36A, MTPDATATYPE_UINT16, 3, 0),
        test_prop_enum(0xD173, MTPDATATYPE_UINT16, 2, {1, 2}),
        test_prop_enum(0xD174, MTPDATATYPE_UINT16, 2, {1, 2}),
        test_prop_enum(0xD01B, MTPDATATYPE_UINT16, 1, {1, 2, 3, 9, 10}),
        test_prop_text(0xD395, "0,0,3"),
        test_prop_value(0xD025, MTPDATATYPE_UINT16, 1, 0),
        test_prop_enum(0xD171, MTPDATATYPE_INT16, 300, {100, 600, 20, 20, 5, 3}),
        test_prop_value(0xD170, MTPDATATYPE_UINT32, 230, 0),
        test_prop_value(0xD38C, MTPDATATYPE_UINT16, 0),
        test_prop_text(0xD38D, "280,320,350,400", 0),
    };
}

} // namespace

// The handlers capture this and the body holds a reference to the camera, so the body must stay
// alive at the same address while the camera can still call them.
FujifilmBody::FujifilmBody(TestCamera& camera, FujifilmBodyOptions options)
    : m_camera(camera), m_options(std::move(options)) {
    using namespace ptp;
    m_photo = test_object_file(test_camera_data("capture.jpg"));
    // A storage the test has already set up under this id is kept as it is.
    if (!camera.storage(0x00010001)) camera.addStorage(TestStorageInfo{});
    for (const TestPropDesc& desc : xt4_properties()) {
        if (std::find(m_options.removed_properties.begin(), m_options.removed_properties.end(), desc.code) ==
            m_options.removed_properties.end()) {
            camera.addProperty(desc);
        }
    }

    camera.addOperation(OP_GetDevicePropDesc, TestDirection::DataIn, [this](TestCamera& c, TestCall& call) {
        applyDue();
        const u16 code = u16(param_at(call, 0));
        const auto desc = c.property(code);
        // A property must exist in the table and be listed in the DeviceInfo, so hiding it from
        // either place makes it unsupported.
        if (!desc || !listed(code)) return u16(RC_DevicePropNotSupported);
        call.data_in = encode_devicepropdesc(*desc);
        return u16(RC_OK);
    });
    camera.addOperation(OP_GetDevicePropValue, TestDirection::DataIn, [this](TestCamera& c, TestCall& call) {
        applyDue();
        const u16 code = u16(param_at(call, 0));
        const auto desc = c.property(code);
        if (!desc || !listed(code)) return u16(RC_DevicePropNotSupported);
        put_value(call.data_in, desc->current);
        return u16(RC_OK);
    });
    camera.addOperation(OP_SetDevicePropValue, TestDirection::DataOut, [this](TestCamera& c, TestCall& call) {
        applyDue();
        const u16 code = u16(param_at(call, 0));
        const auto desc = c.property(code);
        if (!desc || !listed(code)) return u16(RC_DevicePropNotSupported);
        if (desc->getset == 0) return u16(RC_AccessDenied);
        TestValue value;
        u64 offset = 0;
        // The value must use up the whole payload: a UINT16 sent in 3 bytes leaves offset at 2 and
        // is refused.
        if (!take_value(call.data_out.data(), call.data_out.size(), offset, desc->type, value) ||
            offset != call.data_out.size()) {
            return u16(RC_InvalidDevicePropFormat);
        }
        // The focus position's list describes the lens (infinity, closest, steps), not the values it takes.
        if (code != PROPF_FocusPos && !test_prop_allows(*desc, value)) return u16(RC_InvalidDevicePropValue);
        if (code == PROPF_LiveZoom) {
            // Noted before the refusal check, but after the list check: 9 is recorded even if
            // refused, while 5, which is not in the list, is not. A refused write leaves the
            // current value alone.
            m_zoom_writes.push_back(u16(value.bits));
            if (m_refused_zoom.count(u16(value.bits))) return u16(RC_GeneralError);
        }
        c.setPropertyValue(code, value);
        return u16(RC_OK);
    });
    camera.addOperation(OP_InitiateCapture, TestDirection::None, [this](TestCamera& c, TestCall&) {
        applyDue();
        const u16 function = u16(intValue(PROPF_CaptureFunction));
        // Functions without a branch below are recorded too and answered OK, with no other effect.
        m_functions.push_back(function);
        if (function == 0x0200) {
            // Drops what an earlier press still had pending, so its late results cannot show up in
            // this one.
            m_changes.clear();
            setInt(PROPF_AFStatus, 1);
            setInt(PROPF_ReleaseStatus, 0);
            for (const auto& [delay, status] : m_autofocus)
                schedule(delay, PROPF_AFStatus, status);
            if (m_release_delay >= 0) schedule(m_release_delay, PROPF_ReleaseStatus, READY_BIT);
            // Applies zero delays before the answer goes out: with the default script AFStatus is
            // already 2 and the ready bit set when the driver first reads them.
            applyDue();
        } else if (function == 0x0304) {
            // Works on a copy without the scripted handle, so m_photo can serve repeated releases.
            // The ready bit is not checked: a full release succeeds without a half press.
            TestObject photo = m_photo;
            photo.handle = 0;
            c.addObject(std::move(photo));
            ++m_releases;
            m_changes.clear();
            setInt(PROPF_ReleaseStatus, 0);
        } else if (function == 4) {
            // Ending the half press cancels pending results but leaves AFStatus at its last value.
            m_changes.clear();
            setInt(PROPF_ReleaseStatus, 0);
        }
        return u16(RC_OK);
    });
    camera.addOperation(OPF_GetNumObjects, TestDirection::None, [this](TestCamera& c, TestCall& call) {
        applyDue();
        // The frame must exist before the handles are counted, since a driver sees a new frame as
        // a higher count.
        if (m_liveview) ensureFrame();
        call.response_params = {u32(c.objectHandles().size())};
        return u16(RC_OK);
    });
    camera.addOperation(OPF_InitiateOpenCapture, TestDirection::None, [this](TestCamera&, TestCall& call) {
        if (m_liveview) return u16(RC_DeviceBusy);
        m_liveview = true;
        // Kept because the terminate request must name this transaction, not its own.
        m_open_transaction = call.transaction_id;
        return u16(RC_OK);
    });
    camera.addOperation(OPF_TerminateOpenCapture, TestDirection::None, [this](TestCamera& c, TestCall& call) {
        if (!m_liveview || param_at(call, 0) != m_open_transaction) return u16(RC_InvalidTransactionID);
        m_liveview = false;
        m_open_transaction = 0;
        // Takes the last frame out of the object store, so it is not counted once live view is
        // over.
        if (m_frame_handle != 0) c.removeObject(m_frame_handle);
        m_frame_handle = 0;
        return u16(RC_OK);
    });

    // Read after the operations are registered, and written back with changes, so the other
    // DeviceInfo fields are kept. The operation list must hold a value, as it is dereferenced.
    TestDeviceInfo info = camera.deviceInfo();
    info.manufacturer = "FUJIFILM";
    info.model = m_options.model;
    info.serial_number = m_options.serial;
    info.device_version = "1.21";
    std::vector<u16> operations = *info.operations;
    for (const u16 code : m_options.removed_operations)
        operations.erase(std::remove(operations.begin(), operations.end(), code), operations.end());
    info.operations = operations;
    camera.setDeviceInfo(info);
}

// Replaces the whole script from the next half press on; results already scheduled stay. An empty
// script leaves AFStatus at 1.
void FujifilmBody::setAutofocus(std::vector<std::pair<s64, u16>> sequence) {
    m_autofocus = std::move(sequence);
}

void FujifilmBody::setReleaseDelay(s64 milliseconds) {
    m_release_delay = milliseconds;
}

void FujifilmBody::refuseZoom(u16 code) {
    m_refused_zoom.insert(code);
}

void FujifilmBody::setPhoto(TestObject photo) {
    m_photo = std::move(photo);
}

// Skips the checks a driver's write goes through, so read-only properties can be set as well. A
// pending change may still overwrite the value later.
void FujifilmBody::setValue(u16 code, const TestValue& value) {
    m_camera.setPropertyValue(code, value);
}

std::vector<u16> FujifilmBody::captureFunctions() const {
    return m_functions;
}

u32 FujifilmBody::releases() const {
    return m_releases;
}

bool FujifilmBody::liveviewRunning() const {
    return m_liveview;
}

u32 FujifilmBody::openCaptureTransaction() const {
    return m_open_transaction;
}

std::vector<u16> FujifilmBody::zoomWrites() const {
    return m_zoom_writes;
}

// Due changes are applied in the order they were scheduled, not by due time. With {100, 2} before
// {50, 3}, a clock jump past 100 ms ends at 3, so list delays in ascending order.
void FujifilmBody::applyDue() {
    const u64 now = time_ticks();
    for (auto it = m_changes.begin(); it != m_changes.end();) {
        if (it->due <= now) {
            setInt(it->code, it->value);
            it = m_changes.erase(it);
        } else {
            ++it;
        }
    }
}

bool FujifilmBody::listed(u16 code) const {
    const TestDeviceInfo info = m_camera.deviceInfo();
    return !info.properties ||
           std::find(info.properties->begin(), info.properties->end(), code) != info.properties->end();
}

void FujifilmBody::schedule(s64 delay_ms, u16 code, s64 value) {
    m_changes.push_back({time_ticks() + time_to_ticks(delay_ms, TimeUnit::Milliseconds), code, value});
}

// Converts to the property's own type. A property removed by the options is skipped, so the
// capture logic still runs without it.
void FujifilmBody::setInt(u16 code, s64 value) {
    const auto desc = m_camera.property(code);
    if (desc) m_camera.setPropertyValue(code, test_int(desc->type, value));
}

// A missing property reads as 0, so a capture without 0xD208 is recorded as function 0.
s64 FujifilmBody::intValue(u16 code) const {
    const auto desc = m_camera.property(code);
    return desc ? test_value_int(desc->current) : 0;
}

// Holds one frame at a time: a new one is made once the driver has deleted the last, so repeated
// counts do not pile up frames.
void FujifilmBody::ensureFrame() {
    if (m_frame_handle != 0 && m_camera.object(m_frame_handle)) return;
    // Size and content vary with the frame number so that neighbouring frames differ: frame 8 has
    // 257 bytes starting 8, 21, 34.
    Bytes frame(256 + (m_frames % 7));
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = u8(i * 13 + m_frames);
    ++m_frames;
    m_frame_handle = m_camera.addObject(test_object_bytes(std::move(frame), "LIVE.JPG"));
}

} // namespace qm::test
