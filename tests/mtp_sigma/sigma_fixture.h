#pragma once
// Support for the Sigma driver tests: the device fixture over the test camera's Sigma body, with the
// core's sleeper replaced so that waits advance the fake clock, and helpers that read the calls.

#include "mtp_generic/objects_fixture.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/sigma/mtpsigma.h"
#include "testcamera/sigmabody.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// The bytes in hexadecimal, two digits each, separated by spaces.
inline std::string hex(const Bytes& bytes) {
    std::string out;
    char piece[4];
    for (const u8 b : bytes) {
        std::snprintf(piece, sizeof(piece), out.empty() ? "%02X" : " %02X", unsigned(b));
        out += piece;
    }
    return out;
}

struct SigmaSleeps {
    static inline FakeClock* clock = nullptr;
    static void sleep(s64 value, TimeUnit unit) {
        if (clock) clock->advance(value, unit);
    }
};

class SigmaTest : public ObjectsTest {
protected:
    void SetUp() override {
        ObjectsTest::SetUp();
        SigmaSleeps::clock = &clock;
        time_set_sleeper(SigmaSleeps::sleep);
    }
    void TearDown() override {
        ObjectsTest::TearDown();
        time_set_sleeper(nullptr);
        SigmaSleeps::clock = nullptr;
    }
    bool openBody(SigmaBodyOptions options = {}) {
        body = std::make_unique<SigmaBody>(camera, options);
        return open();
    }
    // Opened, connected and one cycle run; calls and marks cleared.
    void startBody(SigmaBodyOptions options = {}) {
        ASSERT_TRUE(openBody(options));
        ASSERT_TRUE(mtp_device_connect(device));
        cycle();
        mtp_device_reset_counters(device);
        camera.clearTransactions();
    }
    void cycle() {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    // Cycles every 20 ms of the fake clock while `busy` holds, at most `limit_ms`.
    template <typename Busy> void cycleWhile(Busy busy, s64 limit_ms = 20000) {
        for (s64 waited = 0; waited <= limit_ms && busy(); waited += 20) {
            cycle();
            clock.advance(20, TimeUnit::Milliseconds);
        }
    }
    std::vector<u16> codes() const {
        std::vector<u16> out;
        for (const TestTransaction& t : camera.transactions())
            out.push_back(t.code);
        return out;
    }
    // The data-out phases of the operation, in order.
    std::vector<Bytes> sent(u16 code) const {
        std::vector<Bytes> out;
        for (const TestTransaction& t : camera.transactions()) {
            if (t.code == code) out.push_back(t.data_out);
        }
        return out;
    }
    std::string settingValue(u8 type) const {
        return device.camera.properties[type].value.cstr ? device.camera.properties[type].value.cstr : "";
    }
    u32 usedSlots() const {
        u32 n = 0;
        for (const sigmaslot_t& slot : device.sigma.file_slots)
            n += slot.handle != 0 ? 1 : 0;
        return n;
    }

    std::unique_ptr<SigmaBody> body;
};

} // namespace qm::test
