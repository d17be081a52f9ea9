#pragma once
// Camera identification: who made a connected camera, which model it is (a row of the camera model
// table) and which protocol family drives it. Called once per connection, in this order, right after
// the DeviceInfo has been read. The functions keep no state and may run on any thread.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

struct mtpdeviceinfo_t;

// MtpVendor value for a camera of no known vendor.
enum : u8 { MTPVENDOR_None = MTPVENDOR_Count };

// The vendor from the manufacturer text: a text equal to a vendor name ignoring ASCII case, else the
// first of "CANON", "FUJIFILM", "NIKON", "SONY", "SIGMA" contained in it ignoring case; Ricoh only
// by its exact name. MTPVENDOR_None otherwise.
u8 mtp_detect_vendor(const mtpdeviceinfo_t& info);
// The model id (a row of the camera model table, MTPMODEL_Count for none). Canon, Nikon, Sony and
// Sigma bodies are first matched by their vendor's token rules on the upper-cased model text split
// at blanks, '-', '_', ',', '.' and tabs; otherwise the table row of the vendor whose name is the
// longest text contained in the model text is taken.
u16 mtp_detect_model(const mtpdeviceinfo_t& info, u8 vendor);
// The protocol (vendor driver and code space) for the vendor and model.
u8 mtp_select_protocol(const mtpdeviceinfo_t& info, u8 vendor, u16 model);

} // namespace qm
