#pragma once
// A Sony UMC body (the UMC-R10C) for the test camera: the SDIO extension the UMC driver speaks,
// answered from the body's own property table.
//  - SDIO_Connect (0x96FE) records its phase; SDIO_GetExtDeviceInfo (0x96FD) fails a chosen number of
//    times, then answers version 200, the table's property codes and the control codes.
//  - SDIO_GetAllExtDevicePropInfo (0x96F6) answers every record of the table (u64 count, then the
//    records); SDIO_SetExtDevicePropValue (0x96FA) sets a value of the table.
//  - SDIO_ControlDevice (0x96F8) is recorded as (code, value, width) and works the camera: S2
//    pressed takes a photo in the camera's memory under 0xFFFFC001 and sets ShootingFileInfo (0xD6C6)
//    to 0x8001, back to 0 once the photo is read; MovieRecording (0xD60F) 2 starts and 1 stops the
//    MovieRecordingState (0xD6CD); while ZoomControlTele (0xD63C) or ZoomControlWide (0xD63E) is held
//    the lens's ZoomInfo (0xD6BF, AUINT8) moves by a set amount per millisecond on the tick clock,
//    within 0..100 (a sticking lens does not move).
//  - FocusIndicator (0xD6EC) is set by the test; GetObject of 0xFFFFC002 answers the live view
//    payload the test set; the event 0xC204 is declared.
// Use it on one thread at a time with its camera; the camera's own lock guards the handlers.

#include "testcamera/sonybody.h"
#include "testcamera/testcamera.h"

#include <map>
#include <string>
#include <vector>

namespace qm::test {

// One property as a UMC body describes it; `elements` for array types, `text` for STR (whose
// enumeration lists `values` as decimal texts).
struct UmcProp {
    u16 code = 0;
    u16 type = MTPDATATYPE_UINT16;
    u8 getset = 1;
    u8 is_enabled = 1;
    u64 current = 0;
    u8 form = 2; // 0 none, 1 range, 2 enumeration
    std::vector<u64> values{};
    u64 min = 0, max = 0, step = 0;
    std::vector<u64> elements{};
    std::string text{};
};

// One all-properties record.
void put_umc_record(Bytes& out, const UmcProp& prop);

struct UmcBodyOptions {
    std::string model = "UMC-R10C";
    std::string serial = "3012345";
    std::vector<u16> removed_operations{}; // taken out of the operation list
    u32 ext_info_failures = 0;             // GetExtDeviceInfo answers General_Error this many times first
    std::vector<u16> control_codes{0xD617, 0xD61D, 0xD60F, 0xD63C, 0xD63E}; // GetExtDeviceInfo's second list
    // The DeviceInfo lists only Connect and GetExtDeviceInfo of the SDIO operations; the other three
    // come with GetExtDeviceInfo's first list (and are served from then on).
    bool sdio_in_extension = false;
};

class UmcBody {
public:
    UmcBody(TestCamera& camera, UmcBodyOptions options = {});

    void setProp(const UmcProp& prop);
    void setValue(u16 code, u64 value);
    u64 value(u16 code) const;
    void removeProp(u16 code);
    // The next GetAllExtDevicePropInfo answers exactly these payload bytes.
    void nextPayload(Bytes payload);
    // S2 takes a photo (on) or nothing (off).
    void setShoots(bool on) { m_shoots = on; }
    void setLiveView(Bytes payload) { m_liveview = std::move(payload); }
    // The property replies still queued and the live-view payload; dropQueued forgets them.
    size_t numQueued() const { return m_payloads.size() + !m_liveview.empty(); }
    void dropQueued() {
        m_payloads.clear();
        m_liveview.clear();
    }
    // ZoomInfo at the position; each millisecond a zoom control is held moves it by per_ms.
    void setLens(u32 position, double per_ms);
    u32 lensPosition();

    std::vector<SonyCommand> controls() const { return m_controls; }
    void clearControls() { m_controls.clear(); }
    std::vector<u32> connectPhases() const { return m_phases; }
    u32 extInfoReads() const { return m_ext_reads; }
    bool pressed(u16 code) const;

    // The DeviceInfo lists the table's property codes itself (as bodies do without the extension).
    void listPropertiesInDeviceInfo();

    // The payload of GetAllExtDevicePropInfo with the given count.
    Bytes payload(u64 count);

private:
    void zoomControl(u16 code, u16 value);
    void moveLens();

    TestCamera& m_camera;
    UmcBodyOptions m_options;
    std::map<u16, UmcProp> m_props;
    std::vector<Bytes> m_payloads;
    std::vector<SonyCommand> m_controls;
    std::vector<u32> m_phases;
    std::map<u16, bool> m_pressed;
    u32 m_ext_reads = 0;
    bool m_shoots = true;
    Bytes m_liveview;
    double m_zoom_per_ms = 0.0;
    double m_zoom_position = 0.0;
    u64 m_zoom_since = 0; // tick of the last lens update while a zoom control is held; 0 none
    int m_zoom_direction = 0;
};

} // namespace qm::test
