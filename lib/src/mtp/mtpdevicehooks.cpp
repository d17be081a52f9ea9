// The hook table's defaults and the poll period.

#include "qm/mtp/mtpdevicehooks.h"

#include "qm/core/enums.h"
#include "qm/mtp/generic/mtpgeneric.h"

namespace qm {

// The table is replaced whole before the generic functions go in, so anything set earlier is lost
// and vendor hooks must be installed after this call.
void mtpdevicehooks_reset(mtpdevicehooks_t& hooks) {
    hooks = mtpdevicehooks_t{};
    hooks.read_devicepropdesc = mtp_generic_read_devicepropdesc;
    hooks.read_devicepropvalue = mtp_generic_read_devicepropvalue;
    hooks.write_devicepropvalue = mtp_generic_write_devicepropvalue;
    hooks.compute_str = mtp_generic_compute_str;
    hooks.record_error = mtp_generic_record_error;
    hooks.record_zero_read = mtp_generic_record_zero_read;
}

// The battery level counts only on battery power: 91 without fast_poll gives 100 ms, 90 gives 1000
// ms.
s64 mtpdevicehooks_poll_interval_ms(u8 power_source, s32 battery_level, bool fast_poll) {
    const bool powered =
        power_source == POWERSOURCE_AC || (power_source == POWERSOURCE_Battery && battery_level >= 91);
    if (powered) {
        return fast_poll ? 20 : 100;
    }
    return fast_poll ? 100 : 1000;
}

} // namespace qm
