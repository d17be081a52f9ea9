// The test camera's Nikon body: vendor operations and properties of a Nikon camera.

#include "testcamera/nikonbody.h"

#include <algorithm>

namespace qm::test {

namespace {

using namespace ptp;

// Turns a TestCamera into a vendor-specific body by adding properties, events and operation
// handlers, then rewriting its DeviceInfo. Answers come from two sources: the camera's own events,
// objects and captures, and queues that the test fills beforehand with ready codes, raw event
// replies and live-view frames. Live view is a separate step on top of the constructor. The
// handlers capture the body, so it must stay alive at the same address while the camera can call
// them.
constexpr u16 OPN_GetVendorPropCodes = 0x90CA;
constexpr u16 OPN_InitiateCaptureRecInSdram = 0x90C0;
constexpr u16 OPN_AfDrive = 0x90C1;
constexpr u16 OPN_ChangeCameraMode = 0x90C2;
constexpr u16 OPN_DeleteImagesInSdram = 0x90C3;
constexpr u16 OPN_GetEvent = 0x90C7;
constexpr u16 OPN_DeviceReady = 0x90C8;
constexpr u16 OPN_InitiateCaptureRecInMedia = 0x9207;
constexpr u16 OPN_GetVendorStorageIDs = 0x9209;
constexpr u16 OPN_TerminateCapture = 0x920C;
constexpr u16 EVN_ObjectAddedInSdram = 0xC101;
constexpr u16 EVN_CaptureCompleteRecInSdram = 0xC102;
// Photos in the camera's memory (SDRAM) have handles from here on.
constexpr u32 SDRAM_FirstHandle = 0xFFFF0000;

} // namespace

NikonBody::NikonBody(TestCamera& camera, NikonBodyOptions options) : m_camera(camera) {
    TestStorageInfo storage;
    // The camera's storage under the default id is removed first; otherwise it would be listed
    // next to the one that stands for an empty slot.
    if (!options.card) {
        camera.removeStorage(storage.id);
        storage.id = 0x00010000;
    }
    camera.addStorage(storage);
    camera.setEventChannel(false);
    camera.addProperty(test_prop_range(0x5001, MTPDATATYPE_UINT8, 70, 0, 100, 1, 0));
    camera.addProperty(test_prop_enum(0xD101, MTPDATATYPE_UINT8, 0, {0, 1}, 0));
    camera.addProperty(test_prop_enum(0xD1F0, MTPDATATYPE_UINT8, 0, {0, 1}));
    camera.addProperty(test_prop_enum(0xD10C, MTPDATATYPE_UINT8, 1, {0, 1, 2}, 0));
    camera.addProperty(test_prop_enum(0xD100, MTPDATATYPE_UINT32, 0x00010FA0,
                                      {0x00010FA0, 0x000100FA, 0x000A0001, 0xFFFFFFFF}));
    camera.addProperty(test_prop_enum(0xD161, MTPDATATYPE_UINT8, 0, {0, 1, 2, 4}));
    if (options.recording_media) camera.addProperty(test_prop_enum(0xD10B, MTPDATATYPE_UINT8, 0, {0, 1, 2}));

    auto none = [](TestCamera&, TestCall&) { return u16(RC_OK); };
    camera.addOperation(OPN_DeviceReady, TestDirection::None, [this](TestCamera&, TestCall&) {
        // An empty queue means ready, so a test queues just the answers that should come before
        // that.
        if (m_ready.empty()) return u16(RC_OK);
        const u16 code = m_ready.front();
        m_ready.pop_front();
        return code;
    });
    camera.addOperation(OPN_GetEvent, TestDirection::DataIn, [this](TestCamera& c, TestCall& call) {
        // A raw payload goes out before the camera's events are taken, so those events are not
        // lost: they wait for a later GetEvent.
        if (!m_payloads.empty()) {
            call.data_in = m_payloads.front();
            m_payloads.erase(m_payloads.begin());
            return u16(RC_OK);
        }
        // With no events the reply is just the count 0, two bytes long.
        const std::vector<TestEvent> events = c.takeEvents();
        put_u16(call.data_in, u16(events.size()));
        for (const TestEvent& e : events) {
            put_u16(call.data_in, e.code);
            // Each record has a fixed 6 bytes, so a missing parameter is sent as 0 and those after
            // the first are dropped. Two events make 2 + 2 * 6 = 14 bytes.
            put_u32(call.data_in, e.params.empty() ? 0 : e.params[0]);
        }
        return u16(RC_OK);
    });
    camera.addOperation(OPN_AfDrive, TestDirection::None, none);
    camera.addOperation(OPN_ChangeCameraMode, TestDirection::None, none);
    camera.addOperation(OPN_TerminateCapture, TestDirection::None, none);
    camera.addOperation(OPN_DeleteImagesInSdram, TestDirection::None, [this](TestCamera& c, TestCall& call) {
        const u32 handle = param_at(call, 0);
        // Recorded before any lookup, so a handle that matches no object is noted too, and is
        // still answered OK.
        m_sdram_deletes.push_back(handle);
        // Handle 0 empties the whole memory.
        for (const u32 held : c.objectHandles())
            if (held == handle || (handle == 0 && held >= SDRAM_FirstHandle)) c.removeObject(held);
        return u16(RC_OK);
    });
    camera.addOperation(OPN_InitiateCaptureRecInMedia, TestDirection::None,
                        [](TestCamera& c, TestCall& call) { return c.startCapture(0, call.transaction_id); });
    // Starts a capture just as the card operation does. The memory handle and the SDRAM events
    // come from the capture queued by captureToMemory, which must be called first.
    camera.addOperation(OPN_InitiateCaptureRecInSdram, TestDirection::None,
                        [](TestCamera& c, TestCall& call) { return c.startCapture(0, call.transaction_id); });
    camera.addOperation(OPN_GetVendorStorageIDs, TestDirection::DataIn, [](TestCamera& c, TestCall& call) {
        put_u32_array(call.data_in, c.storageIds());
        return u16(RC_OK);
    });
    // The operation is registered only when there are codes to answer. The handler keeps its own
    // copy, since options ends with the constructor.
    if (!options.vendor_prop_codes.empty()) {
        const std::vector<u16> codes = options.vendor_prop_codes;
        camera.addOperation(OPN_GetVendorPropCodes, TestDirection::DataIn,
                            [codes](TestCamera&, TestCall& call) {
                                put_u16_array(call.data_in, codes);
                                return u16(RC_OK);
                            });
    }
    camera.addEvent(EVN_ObjectAddedInSdram);
    camera.addEvent(EVN_CaptureCompleteRecInSdram);

    // Starts from a fresh TestDeviceInfo, so fields not set here have its defaults. Only the
    // operation list is carried over, which is why this comes after the registrations above.
    TestDeviceInfo info;
    info.manufacturer = "Nikon Corporation";
    info.model = options.model;
    info.serial_number = options.serial;
    info.extension_id = 0x0000000A;
    TestDeviceInfo current = camera.deviceInfo();
    std::vector<u16> operations = *current.operations;
    // Extra codes are added to the list only; no handler is registered for them here. Removal runs
    // second, so a code in both lists ends up removed.
    for (const u16 op : options.extra_operations)
        operations.push_back(op);
    for (const u16 op : options.removed_operations)
        operations.erase(std::remove(operations.begin(), operations.end(), op), operations.end());
    info.operations = operations;
    camera.setDeviceInfo(info);
}

// Appends to the codes still queued instead of replacing them.
void NikonBody::readyAnswers(std::vector<u16> codes) {
    m_ready.insert(m_ready.end(), codes.begin(), codes.end());
}

void NikonBody::nextEventPayload(Bytes payload) {
    m_payloads.push_back(std::move(payload));
}

// The source must yield at least one object, as the first gets the handle. Choose a handle from
// 0xFFFF0000 on, or a delete with handle 0 will not remove the photo.
void NikonBody::captureToMemory(const std::string& source, u32 handle) {
    TestCapture capture = test_capture_file(source);
    capture.objects[0].handle = handle;
    capture.object_event = EVN_ObjectAddedInSdram;
    capture.complete_code = EVN_CaptureCompleteRecInSdram;
    m_camera.queueCapture(capture);
}

Bytes nikon_liveview_frame(size_t header_pos, size_t offset, const std::vector<u16>& words,
                           const Bytes& jpeg) {
    Bytes out(header_pos, 0xEE);
    // Writes 42 header bytes whatever the length of words: missing words become 0 and those past
    // the 21st are ignored. 0x1234 is stored as 0x12, 0x34.
    for (size_t i = 0; i < 21; ++i) {
        const u16 word = i < words.size() ? words[i] : 0;
        out.push_back(u8(word >> 8));
        out.push_back(u8(word & 0xFF));
    }
    if (out.size() < offset) out.resize(offset, 0xEE);
    // Makes the JPEG start exactly at offset. With header_pos 8 the header ends at 50: offset 64
    // gets 14 filler bytes, while offset 40 cuts off the last 10 header bytes.
    out.resize(offset);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

// Runs after the constructor, so removed_operations has no effect on the operations registered
// here.
void NikonBody::addLiveView(NikonLiveViewOptions options) {
    using namespace ptp;
    const u16 status = options.camera_status ? 0xD1B8 : 0xD1A2;
    m_camera.addProperty(test_prop_enum(status, MTPDATATYPE_UINT8, 0, {0, 1}, 0));
    // The first size listed becomes the current one; the zoom and preview properties below start
    // at 0 whether or not their list holds it.
    if (!options.image_sizes.empty())
        m_camera.addProperty(
            test_prop_enum(0xD1AC, MTPDATATYPE_UINT8, options.image_sizes[0], options.image_sizes));
    if (!options.zoom_area.empty())
        m_camera.addProperty(test_prop_enum(0xD1BD, MTPDATATYPE_UINT16, 0, options.zoom_area));
    if (!options.zoom_ratio.empty())
        m_camera.addProperty(test_prop_enum(0xD1A3, MTPDATATYPE_UINT8, 0, options.zoom_ratio));
    if (!options.exposure_preview.empty())
        m_camera.addProperty(test_prop_enum(0xD1A5, MTPDATATYPE_UINT8, 0, options.exposure_preview));
    if (!options.af_modes.empty())
        m_camera.addProperty(test_prop_enum(0xD05D, MTPDATATYPE_UINT8, options.af_mode, options.af_modes));
    // Captures status by value because the handlers run long after this call has returned. The
    // switch is immediate, with no busy phase in between.
    auto set_status = [status](TestCamera& c, s64 value) {
        c.setPropertyValue(status, test_int(MTPDATATYPE_UINT8, value));
        return u16(RC_OK);
    };
    m_camera.addOperation(0x9201, TestDirection::None,
                          [set_status](TestCamera& c, TestCall&) { return set_status(c, 1); });
    m_camera.addOperation(0x9202, TestDirection::None,
                          [set_status](TestCamera& c, TestCall&) { return set_status(c, 0); });
    m_camera.addOperation(0x9203, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        // 0x2019 is PTP's Device_Busy, sent until a frame is queued. Frames are served whether or
        // not live view was started.
        if (m_frames.empty()) return u16(0x2019);
        call.data_in = m_frames.front();
        // The last frame stays queued so polling can go on: A, B answers A, B, B. If C is queued
        // then, B comes once more before C.
        if (m_frames.size() > 1) m_frames.pop_front();
        return u16(RC_OK);
    });
    auto none = [](TestCamera&, TestCall&) { return u16(RC_OK); };
    m_camera.addOperation(0x9204, TestDirection::None, none);
    m_camera.addOperation(0x9205, TestDirection::None, none);
    // Only flips the flag that recording() reports; starting twice is answered OK, and no movie
    // object is made.
    m_camera.addOperation(0x920A, TestDirection::None, [this](TestCamera&, TestCall&) {
        m_recording = true;
        return u16(RC_OK);
    });
    m_camera.addOperation(0x920B, TestDirection::None, [this](TestCamera&, TestCall&) {
        m_recording = false;
        return u16(RC_OK);
    });
}

void NikonBody::queueLiveViewFrame(Bytes payload) {
    m_frames.push_back(std::move(payload));
}

} // namespace qm::test
