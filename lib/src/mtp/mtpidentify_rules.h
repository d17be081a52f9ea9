#pragma once
// The model token rules of camera identification: for each vendor, in the order they are tried, the
// tokens (upper case) that must all be present in the model text and the name of the model table
// row they give.

#include "qm/core/base.h"

namespace qm {

struct mtpmodelrule_t {
    u8 vendor;             // MtpVendor
    const char* tokens[3]; // one to three tokens; unused slots are null
    const char* model;     // the model table row's name
};

extern const mtpmodelrule_t mtp_model_rules[];
extern const u32 mtp_model_rule_count;

} // namespace qm
