#pragma once
// A Fujifilm body for the test camera: the DeviceInfo and property table of a Fujifilm X-T4 and the
// way its remote release behaves, on the tick clock (a FakeClock drives it; nothing sleeps).
//  - InitiateCapture acts on the current Fujifilm_CaptureFunction (0xD208): 0x0200 is a half press
//    (AFStatus 0xD209 becomes 1, then the scripted results after their delays; the ready bit 0x0200
//    of ReleaseStatus 0xD224 is set after the release delay); 0x0304 is the full release (a new
//    photo in the camera's memory, the ready bit cleared); 4 ends the half press.
//  - GetNumObjects (0x1006) answers the number of objects as its first response parameter.
//  - InitiateOpenCapture (0x101C) starts live view, whose frames are objects; TerminateOpenCapture
//    (0x1018) ends it and takes the transaction id of the open capture only.
//  - SetDevicePropValue of LiveZoom (0xD01B) refuses the codes chosen with refuseZoom.
// The body answers GetDevicePropDesc, GetDevicePropValue and SetDevicePropValue itself (as the
// camera does), so that scheduled changes are applied before every read. Use it on the threads
// that use its camera; the camera's lock guards the handlers.

#include "testcamera/testcamera.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

struct FujifilmBodyOptions {
    std::string model = "X-T4";
    std::string serial = "FF00001";
    std::vector<u16> removed_operations{}; // taken out of the operation list
    std::vector<u16> removed_properties{}; // taken out of the table (and the DeviceInfo)
};

class FujifilmBody {
public:
    FujifilmBody(TestCamera& camera, FujifilmBodyOptions options = {});

    // ---- scripting ----

    // AFStatus after a half press: each (delay in ms after the press, value). The default: 2 at once.
    void setAutofocus(std::vector<std::pair<s64, u16>> sequence);
    // The ready bit appears this long after a half press; -1: never.
    void setReleaseDelay(s64 milliseconds);
    // A LiveZoom write of the code answers General_Error.
    void refuseZoom(u16 code);
    // The photo a full release takes (default: test_camera_data("capture.jpg")).
    void setPhoto(TestObject photo);
    // Changes a property's current value (scheduled changes and writes use the same path).
    void setValue(u16 code, const TestValue& value);

    // ---- record ----

    // Fujifilm_CaptureFunction at every InitiateCapture carried out, in order.
    std::vector<u16> captureFunctions() const;
    u32 releases() const; // full releases carried out
    bool liveviewRunning() const;
    u32 openCaptureTransaction() const;
    // The LiveZoom codes written, refused ones included.
    std::vector<u16> zoomWrites() const;

private:
    struct Change {
        u64 due = 0;
        u16 code = 0;
        s64 value = 0;
    };

    void applyDue();
    bool listed(u16 code) const;
    void schedule(s64 delay_ms, u16 code, s64 value);
    void setInt(u16 code, s64 value);
    s64 intValue(u16 code) const;
    void ensureFrame();

    TestCamera& m_camera;
    FujifilmBodyOptions m_options;
    std::vector<std::pair<s64, u16>> m_autofocus{{0, 2}};
    s64 m_release_delay = 0;
    std::set<u16> m_refused_zoom;
    TestObject m_photo;
    std::vector<Change> m_changes;
    std::vector<u16> m_functions;
    std::vector<u16> m_zoom_writes;
    u32 m_releases = 0;
    bool m_liveview = false;
    u32 m_open_transaction = 0;
    u32 m_frame_handle = 0;
    u32 m_frames = 0;
};

} // namespace qm::test
