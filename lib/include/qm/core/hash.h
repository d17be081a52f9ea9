#pragma once
// The 32-bit hash of the program: FarmHash Fingerprint32 (the Hash32 of FarmHash's mk variant). Its
// value is stable across runs, builds and platforms: it keys the program's string-keyed tables and is
// the checksum of a photo file (printed as eight upper-case hexadecimal digits). Pure functions, safe
// on any thread.

#include "qm/core/base.h"

namespace qm {

// FarmHash Fingerprint32 of count bytes; an empty span (count 0, bytes may be null) is valid.
u32 fingerprint32(const void* bytes, u64 count);
// The program's hash of a byte span: fingerprint32, unchanged.
u32 hash_bytes(const void* bytes, u64 count);

} // namespace qm
