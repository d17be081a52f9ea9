#pragma once
// A Canon body for the test camera: the DeviceInfo of a Canon camera, the vendor operations the
// Canon driver speaks and the Canon properties it reports through its event stream, answered from
// the body's own state.
//  - GetDeviceInfoEx (0x9108) lists the Canon events and properties (each code as a u32).
//  - GetEvent (0x9116) answers the queued records followed by the terminating record (size 8,
//    type 0). The first reply of a session carries every property: its allowed values
//    (AvailListChanged) and its value (PropValueChanged). Events the camera queued become records:
//    ObjectAdded becomes ObjectAddedEx, RequestObjectTransfer (0xC186) a transfer request with the
//    object's format and size, CaptureComplete CameraStatusChanged 0. A chosen raw payload can
//    replace the next answer.
//  - SetDevicePropValueEx (0x9110) takes one record, applies the value (image formats in their wire
//    form; the mirror lock-up custom function through CustomFuncEx) and echoes it as
//    PropValueChanged; RequestDevicePropValue (0x9127) queues the property's PropValueChanged.
//  - SetRemoteMode, SetEventMode, TransferComplete (the object leaves the camera's memory),
//    CancelTransfer and PCHDDCapacity are recorded; DoAf and AfCancel answer OK.
//  - The shutter button: RemoteReleaseOn (level, b) presses it half (1) or full (2), RemoteReleaseOff
//    (level) releases the full (2) or the whole press (1, 0). A full press from a lower state and
//    RemoteRelease shoot: CameraStatusChanged 1 at once, then, `shot_delay_ms` later on the tick
//    clock, the photo as ObjectAddedEx on the card, or, when the capture destination is the computer
//    (CaptureDestination 4, 5 or 6), in the camera's memory as a transfer request; then
//    CameraStatusChanged 0. A press while that photo is still to come shoots nothing.
//  - GetPartialObject (0x101B) answers (handle, offset, length) and records the phase of a fourth
//    parameter; a chosen number of extra bytes can follow each chunk.
//  - With live view: the EVF output device, EVF mode, depth-of-field preview, record status and
//    LvAfSystem properties, Zoom, ZoomPosition and DriveLens (recorded, OK) and GetViewFinderData,
//    which answers the queued replies (the last one again when no other waits; ObjectNotReady 0xA102
//    before the first).
// The record encoders below are written from the wire format alone, apart from the program's
// readers. Use the body on one thread at a time with its camera; the camera's lock guards the
// handlers.

#include "testcamera/testcamera.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace qm::test {

// Canon record types.
enum : u32 {
    CANON_ObjectAddedEx = 0xC181,
    CANON_RequestObjectTransfer = 0xC186,
    CANON_PropValueChanged = 0xC189,
    CANON_AvailListChanged = 0xC18A,
    CANON_CameraStatusChanged = 0xC18B,
    CANON_ObjectAddedEx2 = 0xC1A7,
    CANON_RequestObjectTransfer2 = 0xC1A9,
    CANON_ObjectAddedEx3 = 0xC1B6,
    CANON_RequestObjectTransfer3 = 0xC1B8,
};

// One image of a Canon image format: kind (1 JPEG, 6 RAW), size class, quality.
struct CanonImage {
    u32 kind = 1;
    u32 size = 0;
    u32 quality = 3;
};
using CanonImageFormat = std::vector<CanonImage>;

// A custom-function item: its id and values; a group holds items.
struct CanonCustomFunction {
    u32 id = 0;
    std::vector<u32> values{};
};
struct CanonCustomGroup {
    u32 id = 0;
    std::vector<CanonCustomFunction> items{};
};

// ---- record encoders ----

// size (header included), type, payload.
Bytes canon_record(u32 type, const Bytes& payload);
// The record that ends a reply: size 8, type 0.
Bytes canon_terminator();
// u32 count, then per image u32 16, kind, size class, quality.
Bytes canon_image_format_bytes(const CanonImageFormat& format);
Bytes canon_custom_function_bytes(const std::vector<CanonCustomGroup>& groups);
Bytes canon_value_u32(u16 code, u32 value);
Bytes canon_value_image_format(u16 code, const CanonImageFormat& format);
Bytes canon_value_text(u16 code, const std::string& text); // NUL-terminated
Bytes canon_value_bytes(u16 code, const Bytes& value);
Bytes canon_avail_u32(u16 code, const std::vector<u32>& values);
Bytes canon_avail_image_formats(u16 code, const std::vector<CanonImageFormat>& values);
// u32 handle, u32, u16, u16, u32, u32, u32 size, u32, u32 (Ex2: one more u32), the NUL-terminated name.
Bytes canon_object_added(u32 type, u32 handle, u32 num_bytes, const std::string& name);
// u32 handle, u16 format, u16, u32, u32 size.
Bytes canon_transfer(u32 type, u32 handle, u16 format, u32 num_bytes);
Bytes canon_camera_status(u32 status);

// ---- live view blocks (GetViewFinderData) ----

// u32 size (header included), s32 type, payload.
Bytes canon_lv_block(s32 type, const Bytes& payload);
// A JPEG frame (type 1).
Bytes canon_lv_image(const Bytes& jpeg);
// A block of 32-bit words: zoom (4: zoom), position (5: x, y), focus (8: unused, info), AF frame
// (13: x, y, width, height), sensor (14: width, height).
Bytes canon_lv_words(s32 type, const std::vector<u32>& words);

// One GetPartialObject call as the body saw it.
struct CanonChunk {
    u32 offset = 0;
    u32 length = 0;
    u32 phase = 0; // 0: no fourth parameter
    bool operator==(const CanonChunk&) const = default;
};

struct CanonBodyOptions {
    std::string model = "Canon EOS 5D Mark IV";
    std::string serial = "083021001234"; // the DeviceInfo serial
    std::string reported_serial{};       // Canon_SerialNumber in the event stream (empty: none)
    bool card = true;                    // a card in the slot
    bool release_operations = true;      // lists RemoteRelease, RemoteReleaseOn and RemoteReleaseOff
    bool partial_object_ex = true;       // lists GetPartialObject (0x9107)
    std::vector<u16> extra_operations{};
    std::vector<u16> removed_operations{};
    std::vector<u16> removed_properties{}; // left out of GetDeviceInfoEx and the body
    u32 ex_code_high_bits = 0;             // ORed into every code GetDeviceInfoEx lists
    bool liveview = false;                 // the live view properties and operations
    s64 shot_delay_ms = 150;               // a full press's photo appears this much later
    std::string shot{};                    // the file each shot delivers (empty: the camera's capture.jpg)
};

class CanonBody {
public:
    CanonBody(TestCamera& camera, CanonBodyOptions options = {});

    // A property with a u32 value and its allowed values (empty: none sent).
    void setProperty(u16 code, u32 value, std::vector<u32> allowed = {});
    void setImageFormat(u16 code, CanonImageFormat value, std::vector<CanonImageFormat> allowed = {});
    // The current u32 value of a property (0 when unknown).
    u32 value(u16 code) const;
    // Appends records to the next GetEvent reply.
    void queueRecord(Bytes record);
    // The next GetEvent answers exactly these payload bytes.
    void nextEventPayload(Bytes payload);
    // The next capture is made in the camera's memory and announced as a transfer request.
    void captureToComputer(const std::string& source, u32 handle = 0xFFFF0001);

    bool remoteMode() const { return m_remote_mode; }
    bool eventMode() const { return m_event_mode; }
    // The data-out phases SetDevicePropValueEx received, in order.
    std::vector<Bytes> propertyWrites() const { return m_writes; }
    std::vector<u32> transferCompletes() const { return m_completes; }
    std::vector<u32> transferCancels() const { return m_cancels; }
    size_t numCapacityReports() const { return m_capacity; }
    // The shutter button: 0 off, 1 half, 2 full.
    u32 button() const { return m_button; }
    // Photos shot by a full press or RemoteRelease.
    size_t numShots() const { return m_shots; }
    // GetPartialObject calls, in order.
    std::vector<CanonChunk> chunks() const { return m_chunks; }
    // Every GetPartialObject answer carries this many bytes more than asked.
    void setPartialExtra(u32 bytes) { m_partial_extra = bytes; }
    // Queues one GetViewFinderData reply.
    void queueViewFinder(Bytes reply);
    // The records, event replies and view-finder replies still queued; dropQueued forgets them.
    size_t numQueued() const { return m_records.size() + m_payloads.size() + m_viewfinder.size(); }
    void dropQueued() {
        m_records.clear();
        m_payloads.clear();
        m_viewfinder.clear();
    }
    // The Canon property codes the body reports.
    std::vector<u16> propertyCodes() const;

private:
    struct Property {
        bool image_format = false;
        u32 value = 0;
        CanonImageFormat format{};
        std::vector<u32> allowed{};
        std::vector<CanonImageFormat> formats{};
    };
    Bytes valueRecord(u16 code) const;
    Bytes availRecord(u16 code) const;
    void fullState();
    Bytes takeReply(TestCamera& camera);
    void shoot(TestCamera& camera, u32 transaction_id);

    TestCamera& m_camera;
    CanonBodyOptions m_options;
    std::map<u16, Property> m_properties;
    std::deque<Bytes> m_records;
    std::deque<Bytes> m_payloads;
    std::vector<Bytes> m_writes;
    std::vector<u32> m_completes;
    std::vector<u32> m_cancels;
    size_t m_capacity = 0;
    u32 m_button = 0;
    size_t m_shots = 0;
    u32 m_next_memory_handle = 0xFFFF0001;
    std::vector<CanonChunk> m_chunks;
    u32 m_partial_extra = 0;
    std::deque<Bytes> m_viewfinder;
    Bytes m_last_viewfinder;
    bool m_remote_mode = false;
    bool m_event_mode = false;
};

} // namespace qm::test
