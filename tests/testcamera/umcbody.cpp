// The test camera's Sony UMC body: the SDIO handshake, the all-properties dataset and the controls.

#include "testcamera/umcbody.h"

#include <algorithm>
#include <cmath>

namespace qm::test {

namespace {

constexpr u16 OPU_GetAllExtDevicePropInfo = 0x96F6;
constexpr u16 OPU_ControlDevice = 0x96F8;
constexpr u16 OPU_SetExtDevicePropValue = 0x96FA;
constexpr u16 OPU_GetExtDeviceInfo = 0x96FD;
constexpr u16 OPU_Connect = 0x96FE;
constexpr u16 OPU_GetObject = 0x1009;
constexpr u16 PROPU_ZoomInfo = 0xD6BF;
constexpr u16 PROPU_ShootingFileInfo = 0xD6C6;
constexpr u16 PROPU_MovieRecordingState = 0xD6CD;
constexpr u16 CTRLU_MovieRecording = 0xD60F;
constexpr u16 CTRLU_S2 = 0xD617;
constexpr u16 CTRLU_ZoomTele = 0xD63C;
constexpr u16 CTRLU_ZoomWide = 0xD63E;
constexpr u32 UMC_SHOT_HANDLE = 0xFFFFC001;
constexpr u32 UMC_LIVEVIEW_HANDLE = 0xFFFFC002;

TestValue value_of(u16 type, u64 bits, const UmcProp& prop) {
    if (type == MTPDATATYPE_STR) return test_str(prop.text);
    if (MtpDataType_is_array(type)) {
        std::vector<s64> elements(prop.elements.begin(), prop.elements.end());
        return test_array(type, elements);
    }
    return test_int(type, s64(bits));
}

} // namespace

void put_umc_record(Bytes& out, const UmcProp& prop) {
    put_u16(out, prop.code);
    put_u16(out, prop.type);
    put_u8(out, prop.getset);
    put_u8(out, prop.is_enabled);
    put_value(out, value_of(prop.type, prop.current, prop));
    put_value(out, value_of(prop.type, prop.current, prop));
    put_u8(out, prop.form);
    if (prop.form == 1) {
        put_value(out, test_int(prop.type, s64(prop.min)));
        put_value(out, test_int(prop.type, s64(prop.max)));
        put_value(out, test_int(prop.type, s64(prop.step)));
    } else if (prop.form == 2) {
        put_u16(out, u16(prop.values.size()));
        for (const u64 value : prop.values) {
            if (prop.type == MTPDATATYPE_STR) {
                put_string(out, std::to_string(value));
            } else {
                put_value(out, test_int(prop.type, s64(value)));
            }
        }
    }
}

UmcBody::UmcBody(TestCamera& camera, UmcBodyOptions options) : m_camera(camera), m_options(options) {
    camera.addStorage(TestStorageInfo{});
    setProp({.code = PROPU_ShootingFileInfo, .getset = 0, .form = 0});
    setProp({.code = PROPU_MovieRecordingState, .type = MTPDATATYPE_UINT8, .getset = 0, .form = 0});

    camera.addOperation(OPU_Connect, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        m_phases.push_back(param_at(call, 0));
        put_u32(call.data_in, 0);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OPU_GetExtDeviceInfo, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        ++m_ext_reads;
        if (m_ext_reads <= m_options.ext_info_failures) return u16(0x2002);
        put_u16(call.data_in, 200);
        std::vector<u16> codes;
        for (const auto& [code, prop] : m_props)
            codes.push_back(code);
        if (m_options.sdio_in_extension) {
            TestDeviceInfo info = m_camera.deviceInfo();
            for (const u16 code :
                 {OPU_GetAllExtDevicePropInfo, OPU_ControlDevice, OPU_SetExtDevicePropValue}) {
                codes.push_back(code);
                if (std::find(info.operations->begin(), info.operations->end(), code) ==
                    info.operations->end())
                    info.operations->push_back(code);
            }
            m_camera.setDeviceInfo(info);
        }
        put_u16_array(call.data_in, codes);
        put_u16_array(call.data_in, m_options.control_codes);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OPU_GetAllExtDevicePropInfo, TestDirection::DataIn,
                        [this](TestCamera&, TestCall& call) {
                            if (!m_payloads.empty()) {
                                call.data_in = m_payloads.front();
                                m_payloads.erase(m_payloads.begin());
                            } else {
                                call.data_in = payload(m_props.size());
                            }
                            return u16(ptp::RC_OK);
                        });
    camera.addOperation(
        OPU_SetExtDevicePropValue, TestDirection::DataOut, [this](TestCamera&, TestCall& call) {
            const auto it = m_props.find(u16(param_at(call, 0)));
            if (it == m_props.end()) return u16(0x200A);
            TestValue value;
            u64 offset = 0;
            if (!take_value(call.data_out.data(), call.data_out.size(), offset, it->second.type, value))
                return u16(0x2002);
            it->second.current = value.bits;
            it->second.text = value.text;
            return u16(ptp::RC_OK);
        });
    camera.addOperation(OPU_ControlDevice, TestDirection::DataOut, [this](TestCamera& c, TestCall& call) {
        SonyCommand control{u16(param_at(call, 0)), 0, u32(call.data_out.size())};
        for (size_t i = 0; i < call.data_out.size() && i < 8; ++i)
            control.value |= u64(call.data_out[i]) << (8 * i);
        m_controls.push_back(control);
        const bool press = control.value == 2;
        if (control.code == CTRLU_ZoomTele || control.code == CTRLU_ZoomWide)
            zoomControl(control.code, u16(control.value));
        if (control.code == CTRLU_MovieRecording) setValue(PROPU_MovieRecordingState, press ? 1 : 0);
        if (control.code == CTRLU_S2 && press && !m_pressed[CTRLU_S2] && m_shoots) {
            TestObject photo = test_object_file(test_camera_data("capture.jpg"));
            photo.handle = UMC_SHOT_HANDLE;
            c.removeObject(UMC_SHOT_HANDLE);
            c.addObject(photo);
            setValue(PROPU_ShootingFileInfo, 0x8001);
        }
        m_pressed[control.code] = press;
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OPU_GetObject, TestDirection::DataIn, [this](TestCamera& c, TestCall& call) {
        const u32 handle = param_at(call, 0);
        if (handle == UMC_LIVEVIEW_HANDLE) {
            call.data_in = m_liveview;
            return u16(ptp::RC_OK);
        }
        const auto object = c.object(handle);
        if (!object) return u16(0x2009);
        call.data_in = *object->bytes;
        if (handle == UMC_SHOT_HANDLE) setValue(PROPU_ShootingFileInfo, 0);
        return u16(ptp::RC_OK);
    });
    camera.addEvent(0xC204);

    TestDeviceInfo info = camera.deviceInfo();
    info.manufacturer = "Sony Corporation";
    info.model = options.model;
    info.serial_number = options.serial;
    info.device_version = "1.00";
    std::vector<u16> operations = *info.operations;
    for (const u16 code : options.removed_operations)
        operations.erase(std::remove(operations.begin(), operations.end(), code), operations.end());
    if (options.sdio_in_extension) {
        for (const u16 code : {OPU_GetAllExtDevicePropInfo, OPU_ControlDevice, OPU_SetExtDevicePropValue})
            operations.erase(std::remove(operations.begin(), operations.end(), code), operations.end());
    }
    info.operations = operations;
    info.properties = std::vector<u16>{};
    camera.setDeviceInfo(info);
}

void UmcBody::listPropertiesInDeviceInfo() {
    TestDeviceInfo info = m_camera.deviceInfo();
    std::vector<u16> codes;
    for (const auto& [code, prop] : m_props)
        codes.push_back(code);
    info.properties = codes;
    m_camera.setDeviceInfo(info);
}

void UmcBody::setProp(const UmcProp& prop) {
    m_props[prop.code] = prop;
}

void UmcBody::setValue(u16 code, u64 value) {
    m_props[code].code = code;
    m_props[code].current = value;
}

u64 UmcBody::value(u16 code) const {
    const auto it = m_props.find(code);
    return it == m_props.end() ? 0 : it->second.current;
}

void UmcBody::removeProp(u16 code) {
    m_props.erase(code);
}

void UmcBody::nextPayload(Bytes payload) {
    m_payloads.push_back(std::move(payload));
}

bool UmcBody::pressed(u16 code) const {
    const auto it = m_pressed.find(code);
    return it != m_pressed.end() && it->second;
}

void UmcBody::setLens(u32 position, double per_ms) {
    setProp(
        {.code = PROPU_ZoomInfo, .type = MTPDATATYPE_AUINT8, .getset = 0, .form = 0, .elements = {position}});
    m_zoom_position = position;
    m_zoom_per_ms = per_ms;
    m_zoom_since = 0;
    m_zoom_direction = 0;
}

u32 UmcBody::lensPosition() {
    moveLens();
    const auto it = m_props.find(PROPU_ZoomInfo);
    return it == m_props.end() || it->second.elements.empty() ? 0 : u32(it->second.elements[0]);
}

void UmcBody::moveLens() {
    if (m_zoom_since == 0) return;
    const u64 now = time_ticks();
    const s64 held_ms = time_from_ticks(now - m_zoom_since, TimeUnit::Milliseconds);
    m_zoom_since = now;
    m_zoom_position =
        std::clamp(m_zoom_position + m_zoom_direction * m_zoom_per_ms * double(held_ms), 0.0, 100.0);
    auto it = m_props.find(PROPU_ZoomInfo);
    if (it != m_props.end()) it->second.elements = {u64(std::lround(m_zoom_position))};
}

void UmcBody::zoomControl(u16 code, u16 value) {
    moveLens();
    if (value == 2) {
        m_zoom_since = time_ticks();
        m_zoom_direction = code == CTRLU_ZoomTele ? 1 : -1;
    } else {
        m_zoom_since = 0;
        m_zoom_direction = 0;
    }
}

Bytes UmcBody::payload(u64 count) {
    moveLens();
    Bytes out;
    put_u64(out, count);
    for (const auto& [code, prop] : m_props)
        put_umc_record(out, prop);
    return out;
}

} // namespace qm::test
