#pragma once
// The last all-properties reply a Sony driver walked, kept in the driver's state of the device (the
// Alpha's GetDevicePropValues, the UMC's GetAllExtDevicePropInfo) so that the next walk steps over
// every record whose bytes have not changed instead of parsing it again. Touched on the camera thread
// only. A zero-initialised (or cleared) walk steps over nothing: the next reply is parsed whole.
// The records point into the device's property entries; they are void once the entries are freed,
// which the device's property_entries_made tells.

#include "qm/core/base.h"

#include <vector>

namespace qm {

struct mtppropertyinfo_t;

// One record of the kept reply as the walk left it.
struct sonywalkrecord_t {
    u64 start = 0; // the record's bytes in the reply: [start, end), its code first
    u64 end = 0;
    mtppropertyinfo_t* entry = nullptr; // the entry it was parsed into; null: no entry, read past
    u64 desc_count = 0;                 // the entry's stamp counters right after that parse
    u64 value_count = 0;
};

struct sonywalk_t {
    std::vector<u8> bytes; // the reply's payload up to the end of its last whole record
    std::vector<sonywalkrecord_t> records;
    u32 entries_made = 0; // the device's property_entries_made when the records were kept
};

// Forgets the kept reply: the next walk parses every record.
void sonywalk_clear(sonywalk_t& walk);

} // namespace qm
