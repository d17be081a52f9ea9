// The driver hook table's defaults and the poll period.

#include "qm/core/enums.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpdevicehooks.h"
#include "support/core_fixture.h"

#include <cstring>

namespace qm {
namespace {

// Starts from a table full of garbage, so a slot that the reset does not write keeps a non-null
// value and is caught. The required slots are checked by name and the remaining ones by comparing
// bytes.
TEST(MtpDeviceHooksTest, ResetLeavesOnlyTheRequiredSlotsFilled) {
    mtpdevicehooks_t hooks;
    std::memset(static_cast<void*>(&hooks), 0xAB, sizeof hooks); // every slot pointing somewhere stale
    mtpdevicehooks_reset(hooks);
    EXPECT_EQ(hooks.read_devicepropdesc, &mtp_generic_read_devicepropdesc);
    EXPECT_EQ(hooks.read_devicepropvalue, &mtp_generic_read_devicepropvalue);
    EXPECT_EQ(hooks.write_devicepropvalue, &mtp_generic_write_devicepropvalue);
    EXPECT_EQ(hooks.compute_str, &mtp_generic_compute_str);
    EXPECT_EQ(hooks.record_error, &mtp_generic_record_error);
    EXPECT_EQ(hooks.record_zero_read, &mtp_generic_record_zero_read);

    // Every other slot is empty: blank out the six required ones and compare with an empty table.
    hooks.read_devicepropdesc = nullptr;
    hooks.read_devicepropvalue = nullptr;
    hooks.write_devicepropvalue = nullptr;
    hooks.compute_str = nullptr;
    hooks.record_error = nullptr;
    hooks.record_zero_read = nullptr;
    // Comparing the whole struct means that a slot added later is covered without being listed
    // here; a new required slot must also be blanked out above.
    const mtpdevicehooks_t empty{};
    EXPECT_EQ(std::memcmp(&hooks, &empty, sizeof hooks), 0) << "a slot survived the reset";
}

TEST(MtpDeviceHooksTest, PollPeriodFollowsPowerAndTasks) {
    struct Case {
        u8 source;
        s32 level;
        bool fast;
        s64 expected;
    };
    // A battery counts as good only above 90: level 91 polls every 100 ms like mains power, level
    // 90 every 1000 ms. Fast mode shortens these to 20 and 100 ms. An unknown source gets the slow
    // periods even at level 100.
    const Case cases[] = {
        {POWERSOURCE_AC, 0, false, 100},         {POWERSOURCE_AC, 0, true, 20},
        {POWERSOURCE_Battery, 91, false, 100},   {POWERSOURCE_Battery, 91, true, 20},
        {POWERSOURCE_Battery, 90, false, 1000},  {POWERSOURCE_Battery, 90, true, 100},
        {POWERSOURCE_Unknown, 100, false, 1000}, {POWERSOURCE_Unknown, 100, true, 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mtpdevicehooks_poll_interval_ms(c.source, c.level, c.fast), c.expected)
            << "source " << int(c.source) << " level " << c.level << " fast " << c.fast;
    }
}

} // namespace
} // namespace qm
