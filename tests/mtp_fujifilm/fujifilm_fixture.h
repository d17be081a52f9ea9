#pragma once
// Support for the Fujifilm driver tests: the device fixture over the test camera's Fujifilm body,
// with the core's sleeper replaced so that the driver's 50 and 100 ms waits advance the fake clock
// and are recorded, and helpers that read the settings and the calls of one step.

#include "mtp_generic/objects_fixture.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/fujifilm/mtpfujifilm.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "testcamera/fujifilmbody.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::test {

constexpr u16 OPF_GetNumObjects = 0x1006;
constexpr u16 OPF_GetObjectHandles = 0x1007;
constexpr u16 OPF_GetObjectInfo = 0x1008;
constexpr u16 OPF_GetObject = 0x1009;
constexpr u16 OPF_DeleteObject = 0x100B;
constexpr u16 OPF_InitiateCapture = 0x100E;
constexpr u16 OPF_GetDevicePropValue = 0x1015;
constexpr u16 OPF_SetDevicePropValue = 0x1016;
constexpr u16 OPF_TerminateOpenCapture = 0x1018;
constexpr u16 OPF_InitiateOpenCapture = 0x101C;

// The sleeps of the code under test: recorded in milliseconds, each advancing the fake clock.
struct FujiSleeps {
    static inline std::mutex mutex;
    static inline std::vector<s64> sleeps;
    static inline FakeClock* clock = nullptr;
    static void sleep(s64 value, TimeUnit unit) {
        std::lock_guard lock(mutex);
        const s64 ms = time_from_ticks(time_to_ticks(value, unit), TimeUnit::Milliseconds);
        sleeps.push_back(ms);
        if (clock) clock->advance(ms, TimeUnit::Milliseconds);
    }
    static std::vector<s64> taken() {
        std::lock_guard lock(mutex);
        return sleeps;
    }
    static void clear() {
        std::lock_guard lock(mutex);
        sleeps.clear();
    }
};

class FujifilmTest : public ObjectsTest {
protected:
    void SetUp() override {
        ObjectsTest::SetUp();
        FujiSleeps::clear();
        FujiSleeps::clock = &clock;
        time_set_sleeper(FujiSleeps::sleep);
    }
    void TearDown() override {
        ObjectsTest::TearDown();
        time_set_sleeper(nullptr);
        FujiSleeps::clock = nullptr;
    }
    bool openBody(FujifilmBodyOptions options = {}) {
        body = std::make_unique<FujifilmBody>(camera, options);
        return open();
    }
    // Opened, connected and one cycle run; calls, marks and sleeps cleared.
    void startBody(FujifilmBodyOptions options = {}) {
        ASSERT_TRUE(openBody(options));
        ASSERT_TRUE(mtp_device_connect(device));
        cycle();
        mtp_device_reset_counters(device);
        camera.clearTransactions();
        FujiSleeps::clear();
    }
    void cycle() {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    // Cycles every 20 ms of the fake clock while `busy` holds, at most `limit_ms`.
    template <typename Busy> void cycleWhile(Busy busy, s64 limit_ms = 6000) {
        for (s64 waited = 0; waited <= limit_ms && busy(); waited += 20) {
            cycle();
            clock.advance(20, TimeUnit::Milliseconds);
        }
    }
    // The values written with SetDevicePropValue to the code, as 16-bit numbers.
    std::vector<s64> writes(u16 code) const {
        std::vector<s64> out;
        for (const TestTransaction& t : camera.transactions()) {
            if (t.code == OPF_SetDevicePropValue && !t.params.empty() && t.params[0] == code &&
                t.data_out.size() >= 2) {
                out.push_back(s64(s16(u16(t.data_out[0] | (t.data_out[1] << 8)))));
            }
        }
        return out;
    }
    std::vector<u16> codes() const {
        std::vector<u16> out;
        for (const TestTransaction& t : camera.transactions())
            out.push_back(t.code);
        return out;
    }
    s64 cameraValue(u16 code) const {
        const auto desc = camera.property(code);
        return desc ? test_value_int(desc->current) : -999;
    }
    std::string settingValue(u8 type) const {
        return device.camera.properties[type].value.cstr ? device.camera.properties[type].value.cstr : "";
    }
    mtppropertyinfo_t* entry(u16 code) { return mtp_device_find_property(device, code); }

    std::unique_ptr<FujifilmBody> body;
};

inline std::vector<s64> enumeration_of(const mtppropertyinfo_t& prop) {
    std::vector<s64> out;
    const MtpValue& values = prop.dataset.values;
    if (!MtpDataType_is_array(values.type) || values.type == MTPDATATYPE_ASTR) return out;
    for (u64 i = 0; i < mtpvalue_array_size(values); ++i)
        out.push_back(mtpvalue_array_get_int64(values, i));
    return out;
}

} // namespace qm::test
