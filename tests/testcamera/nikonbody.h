#pragma once
// A Nikon body for the test camera: the DeviceInfo of a Nikon camera, the vendor operations the
// Nikon driver speaks and its vendor properties, answered from the camera's own state.
//  - Events reach the driver only through GetEvent (0x90C7): the event channel is off, and GetEvent
//    answers the deliverable events (takeEvents) as a u16 count and records of u16 code, u32
//    parameter; a chosen raw payload can replace the next answer.
//  - DeviceReady (0x90C8) answers the codes queued with readyAnswers, one per call, then OK.
//  - The capture operations start the camera's capture: InitiateCaptureRecInMedia onto the card;
//    InitiateCaptureRecInSdram into the camera's memory, announced with ObjectAddedInSdram and
//    CaptureCompleteRecInSdram, the object under the memory handle (0xFFFF0001 unless chosen).
//    DeleteImagesInSdram removes the object of its handle; handle 0 empties the memory (every
//    object with a handle from 0xFFFF0000 on).
//  - RecordingMedia (0xD10B) 0 card, 1 SDRAM, 2 both; ApplicationMode (0xD1F0); ExternalDCIN (0xD101);
//    BatteryLevel; ShutterSpeed (0xD100); AFModeSelect (0xD161); USBSpeed (0xD10C).
// Use it on one thread at a time with its camera; the camera's own lock guards the handlers.

#include "testcamera/testcamera.h"

#include <deque>
#include <string>
#include <vector>

namespace qm::test {

struct NikonBodyOptions {
    std::string model = "Z 6 III";
    std::string serial = "3001234";
    bool card = true;                      // a card in the slot; else the storage id has low half 0
    bool recording_media = true;           // lists RecordingMedia
    std::vector<u16> extra_operations{};   // added to the operation list
    std::vector<u16> removed_operations{}; // taken out of the operation list
    std::vector<u16> vendor_prop_codes{};  // answered by GetVendorPropCodes (listed only when not empty)
};

// Live view and movie of a Nikon body (addLiveView). StartLiveView / EndLiveView switch the status
// property (LiveViewStatus, or CameraLiveViewStatus); GetLiveViewImage answers the queued frames,
// oldest first, then the last one again; StartMovieRecInCard / EndMovieRec record; ChangeAfArea and
// MfDrive are answered OK (their parameters are in the transactions).
struct NikonLiveViewOptions {
    bool camera_status = false;          // CameraLiveViewStatus (0xD1B8) instead of LiveViewStatus (0xD1A2)
    std::vector<s64> image_sizes{};      // LiveViewImageSize (0xD1AC) values; listed when not empty
    std::vector<s64> zoom_area{};        // LiveViewZoomArea (0xD1BD) values; listed when not empty
    std::vector<s64> zoom_ratio{};       // LiveViewImageZoomRatio (0xD1A3) values; listed when not empty
    std::vector<s64> exposure_preview{}; // LiveViewExposurePreview (0xD1A5) values; listed when not empty
    std::vector<s64> af_modes{};         // AfAtLiveView (0xD05D) values; listed when not empty
    s64 af_mode = 0;                     // its current value
};

// A GetLiveViewImage payload: `header_pos` bytes of filler, the 21 header words big-endian, filler up
// to `offset`, then the JPEG bytes.
Bytes nikon_liveview_frame(size_t header_pos, size_t offset, const std::vector<u16>& words,
                           const Bytes& jpeg);

class NikonBody {
public:
    NikonBody(TestCamera& camera, NikonBodyOptions options = {});

    // DeviceReady answers, one per call, oldest first; OK once they are used up.
    void readyAnswers(std::vector<u16> codes);
    // The next GetEvent answers exactly these payload bytes.
    void nextEventPayload(Bytes payload);
    // The handles DeleteImagesInSdram was sent with, in order.
    std::vector<u32> sdramDeletes() const { return m_sdram_deletes; }
    void clearSdramDeletes() { m_sdram_deletes.clear(); }
    // The next capture is made in the camera's memory (SDRAM) with this handle.
    void captureToMemory(const std::string& source, u32 handle = 0xFFFF0001);
    // Lists the live view and movie operations and properties.
    void addLiveView(NikonLiveViewOptions options = {});
    // GetLiveViewImage answers these payloads in turn, the last one from then on.
    void queueLiveViewFrame(Bytes payload);
    // The event replies and live-view frames still queued; dropQueued forgets them.
    size_t numQueued() const { return m_payloads.size() + m_frames.size(); }
    void dropQueued() {
        m_payloads.clear();
        m_frames.clear();
    }
    bool recording() const { return m_recording; }

private:
    TestCamera& m_camera;
    std::deque<u16> m_ready;
    std::vector<Bytes> m_payloads;
    std::vector<u32> m_sdram_deletes;
    std::deque<Bytes> m_frames;
    bool m_recording = false;
};

} // namespace qm::test
