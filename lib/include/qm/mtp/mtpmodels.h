#pragma once
// The camera model table: the camera bodies the program knows by name, in a fixed order; a row's
// index is its model id and MTPMODEL_Count (the number of rows) means "no known model". The table
// is constant data, readable from any thread.

#include "qm/core/base.h"

namespace qm {

enum : u16 { MTPMODEL_Count = 184 };

struct mtpmodel_t {
    u8 vendor;     // MtpVendor
    u16 id;        // equal to the row's index
    string_t name; // constant, over static text
};

extern const mtpmodel_t mtp_models[MTPMODEL_Count];

// The row's name; the empty string for an id of MTPMODEL_Count or above.
const string_t& mtp_model_name(u16 id);
// The row of the given vendor whose name is the longest text contained in `model` ignoring ASCII
// case (the earlier row on equal length); MTPMODEL_Count when no row of that vendor is contained,
// and for a vendor without rows. The text is used as it is, without trimming.
u16 mtp_model_find(u8 vendor, const string_t& model);

} // namespace qm
