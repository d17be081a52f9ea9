#pragma once
// Product version texts: the product's own version and the versions that peers report
// ("v2.9", "2.9-beta-4", "Release 3.12 of build 5"). Peers send these texts, so the reader is
// bounded: texts longer than PRODUCTVERSION_MaxText bytes and numbers that do not fit 32 bits are
// refused. Pure functions, safe on any thread.

#include "qm/core/base.h"

namespace qm {

// The longest version text that is read.
constexpr u64 PRODUCTVERSION_MaxText = 1024;

class ProductVersion {
public:
    virtual ~ProductVersion() = default;

    s32 major = 0;
    s32 minor = 0;
    s32 beta = 0; // 0 for a release
};

// Finds the first version in the text, ignoring ASCII case: "<major>.<minor>-beta-<beta>" when the
// text holds one, else "<major>.<minor>" (beta 0); an optional "v" may stand before the major
// number. False, with the fields unchanged, when the text holds no version, is too long, or the
// found version's numbers do not fit 32 bits.
bool productversion_parse(ProductVersion& version, const string_t& text);
bool productversion_parse(ProductVersion& version, const char* text);

} // namespace qm
