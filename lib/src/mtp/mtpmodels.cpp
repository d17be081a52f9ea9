/*
 * Finds camera models in the model table, by id or by vendor and model text; MTPMODEL_Count stands
 * for no match.
 */
#include "qm/mtp/mtpmodels.h"

#include "qm/core/context.h"
#include "qm/core/string.h"

namespace qm {

const string_t& mtp_model_name(u16 id) {
    return id < MTPMODEL_Count ? mtp_models[id].name : empty_string();
}

u16 mtp_model_find(u8 vendor, const string_t& model) {
    u16 best = MTPMODEL_Count;
    u64 best_length = 0;
    for (const mtpmodel_t& row : mtp_models) {
        if (row.vendor != vendor) continue;
        // The longest name wins, so a short name cannot hide a longer one containing it.
        if (row.name.length > best_length && string_contains_nocase(model, row.name)) {
            best = row.id;
            best_length = row.name.length;
        }
    }
    return best;
}

} // namespace qm
