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

class NikonBody {
public:
    NikonBody(TestCamera& camera, NikonBodyOptions options = {});

    // DeviceReady answers, one per call, oldest first; OK once they are used up.
    void readyAnswers(std::vector<u16> codes);
    // The next GetEvent answers exactly these payload bytes.
    void nextEventPayload(Bytes payload);
    // The handles DeleteImagesInSdram was sent with, in order.
    std::vector<u32> sdramDeletes() const { return m_sdram_deletes; }
    // The next capture is made in the camera's memory (SDRAM) with this handle.
    void captureToMemory(const std::string& source, u32 handle = 0xFFFF0001);

private:
    TestCamera& m_camera;
    std::deque<u16> m_ready;
    std::vector<Bytes> m_payloads;
    std::vector<u32> m_sdram_deletes;
};

} // namespace qm::test
