#pragma once
// The Sony Alpha test fixture: a device opened on the test camera's Sony Alpha body, a poll cycle,
// the operation codes sent, and helpers for values and enumerations.

#include "mtp_generic/objects_fixture.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/core/time.h"
#include "support/fakeclock.h"
#include "testcamera/sonybody.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// Sleeps of the code under test pass on the fake clock the test sets: each is recorded, in
// milliseconds, and advances the clock (a lens sees how long a control was held).
inline FakeClock* g_clock = nullptr;
inline std::vector<s64> g_sleeps_ms;
inline void sleep_on_clock(s64 value, TimeUnit unit) {
    g_sleeps_ms.push_back(time_convert(value, unit, TimeUnit::Milliseconds));
    if (g_clock) g_clock->advance(value, unit);
}

inline constexpr u16 OP_SetPCMode = 0x9201;
inline constexpr u16 OP_GetDeviceInfoEx = 0x9202;
inline constexpr u16 OP_GetDevicePropDescEx = 0x9203;
inline constexpr u16 OP_GetDevicePropValueEx = 0x9204;
inline constexpr u16 OP_SetDevicePropValueEx = 0x9205;
inline constexpr u16 OP_SendDeviceCommand = 0x9207;
inline constexpr u16 OP_GetDevicePropValues = 0x9209;
inline constexpr u16 PROP_FocusResult = 0xD213;
inline constexpr u16 PROP_PendingTransfers = 0xD215;

inline MtpValue int_value(u16 type, u64 bits) {
    MtpValue value;
    mtpvalue_set_type(value, type);
    value.bits = bits;
    return value;
}

inline std::vector<u64> values_of(const mtppropertyinfo_t& prop) {
    std::vector<u64> out;
    const MtpValue& values = prop.dataset.values;
    if (!MtpDataType_is_array(values.type)) return out;
    for (u64 i = 0; i < mtpvalue_array_size(values); ++i)
        out.push_back(u64(mtpvalue_array_get_int64(values, i)) & 0xFFFFFFFFull);
    return out;
}

// Runs `steps` (against a camera that describes a property with another type than the driver reads)
// with the Camera log and this thread's assertions captured: no assertion is raised and `warning` is
// the one Warning logged.
inline void expect_one_warning(const std::string& warning, const std::function<void(LogCapture&)>& steps) {
    LogCapture log(LOGCATEGORY_Camera);
    const AssertCapture asserts;
    steps(log);
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning), std::vector<std::string>{warning}) << log.text();
}

// An autofocus (task 7) that no focus result ends: still pending after a poll, it ends not focused at
// the poll past its limit. `cycle` runs one poll.
inline void expect_autofocus_times_out(mtpdevice_t& device, FakeClock& clock,
                                       const std::function<void()>& cycle) {
    ASSERT_TRUE(mtp_device_autofocus(device, 7));
    cycle();
    EXPECT_TRUE(device.camera.autofocus.is_pending);
    clock.advance(4100, TimeUnit::Milliseconds);
    cycle();
    EXPECT_FALSE(device.camera.autofocus.is_pending);
    EXPECT_FALSE(device.camera.autofocus.is_focused);
}

class SonyTest : public ObjectsTest {
protected:
    // A fresh test camera and device, as at the start of a test.
    void restart() {
        TearDown();
        camera.~TestCamera();
        new (&camera) TestCamera();
        SetUp();
    }
    // The body with its battery, focus mode, focus result and shutter speed; `prepare` adds to its
    // table before the device opens.
    bool openBody(SonyBodyOptions options = {}, const std::function<void(SonyBody&)>& prepare = {}) {
        body = std::make_unique<SonyBody>(camera, options);
        body->setProp({.code = 0xD218, .type = MTPDATATYPE_UINT8, .current = 57, .form = 0});
        body->setProp({.code = 0x500A, .type = MTPDATATYPE_UINT16, .current = 2, .values = {1, 2}});
        body->setProp({.code = PROP_FocusResult, .type = MTPDATATYPE_UINT16, .getset = 0, .form = 0});
        body->setProp({.code = 0xD20D,
                       .type = MTPDATATYPE_UINT32,
                       .current = 0x0001000F,
                       .values = {0x0001000F, 0x000F000A}});
        if (prepare) prepare(*body);
        return open();
    }
    void startBody(SonyBodyOptions options = {}, const std::function<void(SonyBody&)>& prepare = {}) {
        ASSERT_TRUE(openBody(options, prepare));
        ASSERT_TRUE(mtp_device_connect(device));
        cycle();
        mtp_device_reset_counters(device);
        camera.clearTransactions();
        body->clearCommands();
    }
    void cycle() {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    std::vector<u16> codes() const {
        std::vector<u16> out;
        for (const TestTransaction& t : camera.transactions())
            out.push_back(t.code);
        return out;
    }
    std::unique_ptr<SonyBody> body;
};

} // namespace qm::test
