// Camera identification: vendor from the manufacturer text, model by the vendor's token rules or the
// model table, protocol from both.

#include "qm/mtp/mtpidentify.h"

#include "mtp/mtpidentify_rules.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/utf8.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/mtpmodels.h"

#include <cstring>

namespace qm {

namespace {

struct vendorword_t {
    const char* word;
    u8 vendor;
};

// Searched in this order; Ricoh is recognised by its exact name only.
const vendorword_t s_vendor_words[] = {
    {"CANON", MTPVENDOR_Canon}, {"FUJIFILM", MTPVENDOR_Fujifilm}, {"NIKON", MTPVENDOR_Nikon},
    {"SONY", MTPVENDOR_Sony},   {"SIGMA", MTPVENDOR_Sigma},
};

// Vendors not named here, Fujifilm among them, go straight to the table search in
// mtp_detect_model.
bool has_rules(u8 vendor) {
    return vendor == MTPVENDOR_Canon || vendor == MTPVENDOR_Nikon || vendor == MTPVENDOR_Sony ||
           vendor == MTPVENDOR_Sigma;
}

bool has_token(const stringarray_t& tokens, const char* token) {
    const string_t wanted = string_make(token);
    return stringarray_lcontains(tokens, wanted);
}

bool rule_holds(const mtpmodelrule_t& rule, const stringarray_t& tokens) {
    // Null slots are skipped, so a rule with one token needs only that one. The order of the
    // tokens in the model text does not matter.
    for (const char* token : rule.tokens)
        if (token && !has_token(tokens, token)) return false;
    return true;
}

// The model table row of the vendor with exactly this name.
u16 model_by_name(u8 vendor, const char* name) {
    // Compares case too, so a rule's model must be spelled exactly as in the table. MTPMODEL_Count
    // means that no row fits.
    for (const mtpmodel_t& row : mtp_models)
        if (row.vendor == vendor && std::strcmp(row.name.cstr, name) == 0) return row.id;
    return MTPMODEL_Count;
}

} // namespace

u8 mtp_detect_vendor(const mtpdeviceinfo_t& info) {
    // Whole names are tried for every vendor before any word search. A longer text such as "NIKON
    // CORPORATION" is then caught by the word it contains.
    for (u8 vendor = 0; vendor < MTPVENDOR_Count; ++vendor)
        if (string_eq_nocase(info.manufacturer, MtpVendor_to_string(MtpVendor(vendor)))) return vendor;
    for (const vendorword_t& entry : s_vendor_words)
        if (string_contains_nocase(info.manufacturer, string_make(entry.word))) return entry.vendor;
    return MTPVENDOR_None;
}

u16 mtp_detect_model(const mtpdeviceinfo_t& info, u8 vendor) {
    if (has_rules(vendor)) {
        String upper(info.model);
        string_map_chars(upper, utf8_toupper);
        Stringarray tokens;
        // Splitting lets rules match whole parts and not stray substrings: "NIKON Z 6_2" yields
        // NIKON, Z, 6 and 2.
        stringarray_init_split(tokens, upper, " -_,.\t");
        for (u32 i = 0; i < mtp_model_rule_count; ++i) {
            const mtpmodelrule_t& rule = mtp_model_rules[i];
            // The first rule that holds decides, so a rule with more tokens must stand before one
            // that needs only some of them.
            if (rule.vendor != vendor || !rule_holds(rule, tokens)) continue;
            const u16 id = model_by_name(vendor, rule.model);
            QM_ASSERT_AS(id < MTPMODEL_Count, "model rule names a row of the model table");
            if (id < MTPMODEL_Count) return id;
        }
    }
    // Reached by vendors without rules and by models no rule covers; the longest table name found
    // in the text wins.
    return mtp_model_find(vendor, info.model);
}

u8 mtp_select_protocol(const mtpdeviceinfo_t&, u8 vendor, u16 model) {
    // Sony is the one vendor whose protocol also depends on the model.
    switch (vendor) {
    case MTPVENDOR_Canon:
        return MTPPROTOCOL_Canon;
    case MTPVENDOR_Fujifilm:
        return MTPPROTOCOL_Fujifilm;
    case MTPVENDOR_Nikon:
        return MTPPROTOCOL_Nikon;
    case MTPVENDOR_Sony:
        return model == model_by_name(MTPVENDOR_Sony, "UMC-R10C") ? MTPPROTOCOL_SonyUMC
                                                                  : MTPPROTOCOL_SonyAlpha;
    case MTPVENDOR_Sigma:
        return MTPPROTOCOL_SigmaFP;
    default:
        return MTPPROTOCOL_Standard;
    }
}

} // namespace qm
