/*
 * Turns a device property value into display text: strings are copied, arrays become "[]", and
 * numbers go through the standard table, then the vendor table of the code space, and fall back to
 * decimal digits.
 */
#include "qm/mtp/mtpvaluetexts.h"

#include "mtpvaluetexts_table.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpvalue.h"

namespace qm {

const string_t& mtp_property_value_text(u8 space, u16 code, s32 value) {
    const string_t* text = mtpvaluetexts_standard(code, value);
    if (!text) text = mtpvaluetexts_vendor(space, code, value);
    return text ? *text : empty_string();
}

bool mtp_property_value_name(u8 space, u16 code, const MtpValue& value, string_t& out) {
    static constexpr string_t array_text = QM_STATIC_STRING("[]");
    bool ok;
    if (value.type == MTPDATATYPE_STR) {
        ok = string_copy(out, value.text);
    } else if (MtpDataType_is_array(value.type)) {
        ok = string_assign(out, array_text);
    } else {
        const s32 number = mtpvalue_get_int(value);
        const string_t& text = mtp_property_value_text(space, code, number);
        // An empty text means neither table knows the value, so the number itself is written:
        // 0x5005 with 9 gives "9".
        ok = string_not_empty(text) ? string_assign(out, text) : string_format(out, "%d", number);
    }
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "failed to write the value text of property 0x%04X (space %u)", code, unsigned(space));
    return ok;
}

} // namespace qm
