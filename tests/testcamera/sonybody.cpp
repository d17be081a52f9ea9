// The test camera's Sony Alpha body: the PC-mode handshake, Sony description records and the
// remote shutter button.

#include "testcamera/sonybody.h"

#include <algorithm>
#include <cmath>

namespace qm::test {

namespace {

// Answers vendor operations from a table of properties, m_props, which the test and the host both
// change. Property replies are built from the table at the time of the request, except where the
// test has queued a payload. A half press followed by a full press puts a photo at SHOT_HANDLE and
// sets PROPS_PendingTransfers to 0x8001; reading that object sets it back to 0. Zoom commands work
// by time held, measured on the tick clock. The handlers capture this, so the body must outlive
// the camera's use of them.
constexpr u16 OPS_SetPCMode = 0x9201;
constexpr u16 OPS_GetDeviceInfoEx = 0x9202;
constexpr u16 OPS_GetDevicePropDescEx = 0x9203;
constexpr u16 OPS_GetDevicePropValueEx = 0x9204;
constexpr u16 OPS_SetDevicePropValueEx = 0x9205;
constexpr u16 OPS_SendDeviceCommand = 0x9207;
constexpr u16 OPS_GetDevicePropValues = 0x9209;
constexpr u16 OPS_GetObject = 0x1009;
constexpr u16 PROPS_PendingTransfers = 0xD215;
constexpr u32 SHOT_HANDLE = 0xFFFFC001;
constexpr u32 LIVEVIEW_HANDLE = 0xFFFFC002;
constexpr u16 PROPS_ZoomInfo = 0xD25D;

void put_int(Bytes& out, u16 type, u64 bits) {
    put_value(out, test_int(type, s64(bits)));
}

} // namespace

// Appends one record whose length depends on the property's type and form, so records in a row can
// only be found by parsing each in turn. Forms other than 1 and 2 end after the form byte.
void put_sony_record(Bytes& out, const SonyProp& prop, u32 protocol_version) {
    put_u16(out, prop.code);
    put_u16(out, prop.type);
    put_u8(out, prop.getset);
    put_u8(out, prop.is_enabled);
    if (prop.type == MTPDATATYPE_STR) {
        // Text stands in both places, as the default and as the current value.
        put_string(out, prop.text);
        put_string(out, prop.text);
    } else {
        put_int(out, prop.type, prop.default_value);
        put_int(out, prop.type, prop.current);
    }
    put_u8(out, prop.form);
    if (prop.form == 1) {
        put_int(out, prop.type, prop.min);
        put_int(out, prop.type, prop.max);
        put_int(out, prop.type, prop.step);
    } else if (prop.form == 2) {
        // Protocol version 300 carries the list twice, each time with its own count: three values
        // give two counts and six values. A reader that expects one list would take the second for
        // the next record.
        const int lists = protocol_version == 300 ? 2 : 1;
        for (int list = 0; list < lists; ++list) {
            put_u16(out, u16(prop.values.size()));
            for (const u64 value : prop.values) {
                if (prop.type == MTPDATATYPE_STR) {
                    // Listed values are numbers even for a text property, so 100 is sent as the
                    // string "100".
                    put_string(out, std::to_string(value));
                } else {
                    put_int(out, prop.type, value);
                }
            }
        }
    }
}

SonyBody::SonyBody(TestCamera& camera, SonyBodyOptions options) : m_camera(camera), m_options(options) {
    camera.addStorage(TestStorageInfo{});
    // Defined up front with its type, because setValue, which the shutter code uses, changes just
    // the current value.
    setProp({.code = PROPS_PendingTransfers, .type = MTPDATATYPE_UINT16, .getset = 0, .form = 0});

    camera.addOperation(OPS_SetPCMode, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        m_pc_modes.push_back(param_at(call, 0));
        put_u32(call.data_in, 0);
        return u16(ptp::RC_OK);
    });
    // Lists the codes now in m_props, so properties added or removed after construction show up in
    // the next reply.
    camera.addOperation(OPS_GetDeviceInfoEx, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        put_u16(call.data_in, m_options.protocol_version);
        std::vector<u16> codes;
        for (const auto& [code, prop] : m_props)
            codes.push_back(code);
        put_u16_array(call.data_in, codes);
        put_u16_array(call.data_in, m_options.second_codes);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OPS_GetDevicePropDescEx, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        const auto it = m_props.find(u16(param_at(call, 0)));
        if (it == m_props.end()) return u16(0x200A); // DeviceProp_Not_Supported
        put_sony_record(call.data_in, it->second, m_options.protocol_version);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OPS_GetDevicePropValueEx, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        const auto it = m_props.find(u16(param_at(call, 0)));
        if (it == m_props.end()) return u16(0x200A);
        if (it->second.type == MTPDATATYPE_STR) {
            put_string(call.data_in, it->second.text);
        } else {
            put_int(call.data_in, it->second.type, it->second.current);
        }
        return u16(ptp::RC_OK);
    });
    camera.addOperation(
        OPS_SetDevicePropValueEx, TestDirection::DataOut, [this](TestCamera&, TestCall& call) {
            const auto it = m_props.find(u16(param_at(call, 0)));
            if (it == m_props.end()) return u16(0x200A);
            TestValue value;
            u64 offset = 0;
            // The data is decoded by the property's own type. If that fails, the answer is a
            // general error and the old value stays.
            if (!take_value(call.data_out.data(), call.data_out.size(), offset, it->second.type, value))
                return u16(0x2002);
            it->second.current = value.bits;
            return u16(ptp::RC_OK);
        });
    camera.addOperation(OPS_GetDevicePropValues, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        // Each queued payload serves one request, oldest first; after that, replies come from the
        // table again.
        if (!m_payloads.empty()) {
            call.data_in = m_payloads.front();
            m_payloads.erase(m_payloads.begin());
        } else {
            call.data_in = valuesPayload(u32(m_props.size()));
        }
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OPS_SendDeviceCommand, TestDirection::DataOut, [this](TestCamera& c, TestCall& call) {
        SonyCommand command{u16(param_at(call, 0)), 0, u32(call.data_out.size())};
        // Assembles the value low byte first, so 02 00 reads as 2. Stopping at 8 bytes keeps the
        // shift below 64; the command's size still records the full length.
        for (size_t i = 0; i < call.data_out.size() && i < 8; ++i)
            command.value |= u64(call.data_out[i]) << (8 * i);
        m_commands.push_back(command);
        if (command.code == 0xD2DD) zoomCommand(command.value);
        if (command.code == 0xD2C1) m_half = command.value == 2;
        if (command.code == 0xD2C2) {
            const bool press = command.value == 2;
            // A photo needs a new full press while the half press is held. Repeating the full
            // press without a release takes no second photo, and a full press sent before the half
            // press also has to be released before it can count.
            if (press && !m_full && m_half && m_shoots) {
                TestObject photo = test_object_file(test_camera_data("capture.jpg"));
                photo.handle = SHOT_HANDLE;
                // Each shot uses the same handle, so the previous photo goes first, even if it was
                // not downloaded.
                c.removeObject(SHOT_HANDLE);
                c.addObject(photo);
                setValue(PROPS_PendingTransfers, 0x8001);
            }
            m_full = press;
        }
        return u16(ptp::RC_OK);
    });
    // Live view and the last shot are read through the same operation as ordinary objects, so this
    // handler covers all three.
    camera.addOperation(OPS_GetObject, TestDirection::DataIn, [this](TestCamera& c, TestCall& call) {
        const u32 handle = param_at(call, 0);
        if (handle == LIVEVIEW_HANDLE) {
            call.data_in = m_liveview;
            return u16(ptp::RC_OK);
        }
        const auto object = c.object(handle);
        if (!object) return u16(0x2009); // Invalid_ObjectHandle
        call.data_in = *object->bytes;
        // The photo stays in the camera after the read; just the pending value is reset.
        if (handle == SHOT_HANDLE) setValue(PROPS_PendingTransfers, 0);
        return u16(ptp::RC_OK);
    });
    for (u16 code = 0xC201; code <= 0xC206; ++code)
        camera.addEvent(code);

    TestDeviceInfo info = camera.deviceInfo();
    info.manufacturer = "Sony Corporation";
    info.model = options.model;
    info.serial_number = options.serial;
    info.device_version = "1.00";
    // Edits the announced list of operations; the handlers registered above are not removed.
    std::vector<u16> operations = *info.operations;
    for (const u16 code : options.removed_operations)
        operations.erase(std::remove(operations.begin(), operations.end(), code), operations.end());
    info.operations = operations;
    // Leaves the standard property list present but empty. The body's own properties are announced
    // through OPS_GetDeviceInfoEx.
    info.properties = std::vector<u16>{};
    camera.setDeviceInfo(info);
}

// Also ends a zoom in progress, so that a later stop command does not move the new lens. per_ms is
// the change of position for each millisecond held.
void SonyBody::setLens(u32 position, double per_ms) {
    setProp(
        {.code = PROPS_ZoomInfo, .type = MTPDATATYPE_UINT32, .getset = 0, .current = position, .form = 0});
    m_zoom_position = position;
    m_zoom_per_ms = per_ms;
    m_zoom_started = 0;
}

// 1 starts zooming up and 255 starts zooming down; other values stop. The position changes at the
// stop alone: from 20, at 0.05 per ms held for 400 ms, it becomes 40. m_zoom_started == 0 means no
// zoom is running, so the clock must be past tick 0 when a zoom starts.
void SonyBody::zoomCommand(u64 value) {
    if (value == 1 || value == 255) {
        m_zoom_started = time_ticks();
        m_zoom_direction = value == 1 ? 1 : -1;
        return;
    }
    if (m_zoom_started == 0) return;
    const s64 held_ms = time_from_ticks(time_ticks() - m_zoom_started, TimeUnit::Milliseconds);
    m_zoom_started = 0;
    m_zoom_position =
        std::clamp(m_zoom_position + m_zoom_direction * m_zoom_per_ms * double(held_ms), 0.0, 100.0);
    // The property gets the rounded position, while m_zoom_position keeps the fraction, so several
    // short moves add up correctly.
    setValue(PROPS_ZoomInfo, u64(std::lround(m_zoom_position)));
}

void SonyBody::setProp(const SonyProp& prop) {
    m_props[prop.code] = prop;
}

// Creates the property if the code is unknown, with defaults for the fields other than code and
// current. Call setProp first where the type or form matters.
void SonyBody::setValue(u16 code, u64 value) {
    m_props[code].code = code;
    m_props[code].current = value;
}

// Returns 0 for an unknown code as well as for a stored 0.
u64 SonyBody::value(u16 code) const {
    const auto it = m_props.find(code);
    return it == m_props.end() ? 0 : it->second.current;
}

void SonyBody::removeProp(u16 code) {
    m_props.erase(code);
}

void SonyBody::nextValuesPayload(Bytes payload) {
    m_payloads.push_back(std::move(payload));
}

// The count is written as given and not compared with the records that follow, so a caller can
// announce a number other than the real one.
Bytes SonyBody::valuesPayload(u32 count) const {
    Bytes out;
    put_u32(out, count);
    put_u32(out, 0);
    for (const auto& [code, prop] : m_props)
        put_sony_record(out, prop, m_options.protocol_version);
    return out;
}

} // namespace qm::test
