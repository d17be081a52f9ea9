#pragma once
// A Sony Alpha body for the test camera: the DeviceInfo of a Sony camera and the extension the Sony
// driver speaks, answered from the body's own property table (Sony description records).
//  - SetPCMode (0x9201) records its phase; GetDeviceInfoEx (0x9202) answers the protocol version,
//    the table's property codes and the button command codes.
//  - GetDevicePropDescEx (0x9203), GetDevicePropValueEx (0x9204), SetDevicePropValueEx (0x9205) and
//    GetDevicePropValues (0x9209) answer from the table through the Sony record encoder.
//  - SendDeviceCommand (0x9207) is recorded as (code, value, width) and works the buttons: a full
//    press while the half press is held takes a photo in the camera's memory under 0xFFFFC001 and
//    sets PendingTransfers (0xD215) to 0x8001; reading that object sets it back to 0.
//  - FocusResult (0xD213) is set by the test; events 0xC201-0xC206 are declared.
//  - GetObject of 0xFFFFC002 answers the live view payload the test set.
//  - A power zoom lens: ZoomInfo (0xD25D) moves by a set amount per millisecond that the power zoom
//    command (0xD2DD, 1 tele, 255 wide, 0 stop) was held, measured on the tick clock, within 0..100.
// Use it on one thread at a time with its camera; the camera's own lock guards the handlers.

#include "testcamera/testcamera.h"

#include <map>
#include <string>
#include <vector>

namespace qm::test {

// One property as a Sony body describes it.
struct SonyProp {
    u16 code = 0;
    u16 type = MTPDATATYPE_UINT16;
    u8 getset = 1;
    u8 is_enabled = 1;
    u64 default_value = 0;
    u64 current = 0;
    u8 form = 2; // 0 none, 1 range, 2 enumeration
    std::vector<u64> values{};
    u64 min = 0, max = 0, step = 0;
    std::string text{}; // the default and current value of a text (MTPDATATYPE_STR) property, whose
                        // enumeration lists `values` as decimal texts
};

// One description record; the second enumeration (the same values) only for protocol 300.
void put_sony_record(Bytes& out, const SonyProp& prop, u32 protocol_version);

struct SonyCommand {
    u16 code = 0;
    u64 value = 0;
    u32 width = 0; // bytes of the value
    friend bool operator==(const SonyCommand&, const SonyCommand&) = default;
};

struct SonyBodyOptions {
    std::string model = "ILCE-7M4";
    std::string serial = "5012345";
    u16 protocol_version = 300;
    std::vector<u16> removed_operations{};                         // taken out of the operation list
    std::vector<u16> second_codes{0xD2C1, 0xD2C2, 0xD2C5, 0xD2D1}; // the second GetDeviceInfoEx array
};

class SonyBody {
public:
    SonyBody(TestCamera& camera, SonyBodyOptions options = {});

    void setProp(const SonyProp& prop);
    void setValue(u16 code, u64 value);
    u64 value(u16 code) const;
    void removeProp(u16 code);
    // The next GetDevicePropValues answers exactly these payload bytes.
    void nextValuesPayload(Bytes payload);
    // The full press takes a photo (on) or nothing (off).
    void setShoots(bool on) { m_shoots = on; }
    // The bytes GetObject(0xFFFFC002) answers; empty answers no bytes.
    void setLiveView(Bytes payload) { m_liveview = std::move(payload); }
    // The value replies still queued and the live-view payload; dropQueued forgets them.
    size_t numQueued() const { return m_payloads.size() + !m_liveview.empty(); }
    void dropQueued() {
        m_payloads.clear();
        m_liveview.clear();
    }
    // ZoomInfo at the position; each millisecond of a zoom pulse moves it by per_ms.
    void setLens(u32 position, double per_ms);
    u32 lensPosition() const { return u32(value(0xD25D)); }

    std::vector<SonyCommand> commands() const { return m_commands; }
    void clearCommands() { m_commands.clear(); }
    std::vector<u32> pcModes() const { return m_pc_modes; }
    bool halfPressed() const { return m_half; }
    bool fullPressed() const { return m_full; }

    // The record payload of GetDevicePropValues with the given count.
    Bytes valuesPayload(u32 count) const;

private:
    void zoomCommand(u64 value);

    TestCamera& m_camera;
    SonyBodyOptions m_options;
    std::map<u16, SonyProp> m_props;
    std::vector<Bytes> m_payloads;
    std::vector<SonyCommand> m_commands;
    std::vector<u32> m_pc_modes;
    bool m_half = false;
    bool m_full = false;
    bool m_shoots = true;
    Bytes m_liveview;
    double m_zoom_per_ms = 0.0;
    double m_zoom_position = 0.0;
    u64 m_zoom_started = 0; // tick of the running zoom command; 0 none
    int m_zoom_direction = 0;
};

} // namespace qm::test
