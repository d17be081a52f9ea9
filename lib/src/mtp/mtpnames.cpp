#include "qm/mtp/mtpnames.h"

#include "mtpnames_table.h"
#include "qm/core/context.h"

namespace qm {

namespace {

using standard_lookup_fn = const string_t* (*)(u16 code);
using vendor_lookup_fn = const string_t* (*)(u8 space, u16 code);

// The standard rows first, by code alone; then the vendor rows of the given space. The vendor
// lookups know no space above the last vendor's, so 7 to 255 name what Standard names.
const string_t& lookup(standard_lookup_fn standard, vendor_lookup_fn vendor, u8 space, u16 code) {
    const string_t* name = standard(code);
    if (!name) name = vendor(space, code);
    return name ? *name : empty_string();
}

} // namespace

const string_t& mtp_operation_name(u8 space, u16 code) {
    return lookup(mtpnames_standard_operation, mtpnames_vendor_operation, space, code);
}

const string_t& mtp_response_name(u8 space, u16 code) {
    return lookup(mtpnames_standard_response, mtpnames_vendor_response, space, code);
}

const string_t& mtp_event_name(u8 space, u16 code) {
    return lookup(mtpnames_standard_event, mtpnames_vendor_event, space, code);
}

const string_t& mtp_format_name(u8 space, u16 code) {
    return lookup(mtpnames_standard_format, mtpnames_vendor_format, space, code);
}

const string_t& mtp_property_name(u8 space, u16 code) {
    return lookup(mtpnames_standard_property, mtpnames_vendor_property, space, code);
}

bool mtp_property_has_name(u8 space, u16 code) {
    return mtpnames_standard_property(code) || mtpnames_vendor_property(space, code);
}

u8 mtp_property_code_space(u8 space, u16 code) {
    if (mtpnames_standard_property(code)) return 0;
    return mtpnames_vendor_property(space, code) ? space : 0;
}

} // namespace qm
