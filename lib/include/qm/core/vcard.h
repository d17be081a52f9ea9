#pragma once
// vCard text (the contact-card format that barcodes may carry) read into a list of properties.
// - vcard_t holds two string lists of equal length: entry i of `names` and of `values` form one
//   property, in the order of the text. Names are stored without their parameters (TEL;TYPE=WORK is
//   stored as TEL); values are the raw text after the colon with folded lines joined.
// - A record belongs to one thread at a time; vcard_init must run before use (or use VcardScope).

#include "qm/core/stringarray.h"

namespace qm {

struct vcard_t {
    stringarray_t names{};
    stringarray_t values{};
};

// ---- life cycle ----

void vcard_init(vcard_t& obj);
void vcard_term(vcard_t& obj);
// Copies both lists; false (destination empty) when memory runs out.
bool vcard_copy(vcard_t& dst, const vcard_t& src);

// ---- reading ----

// Replaces the content with the properties of the text, which must run from BEGIN:VCARD to
// END:VCARD (upper case); anything after END:VCARD is not read. Properties with an empty value are
// dropped. On failure (logged) both lists are empty.
bool vcard_parse(vcard_t& obj, const string_t& text);

// ---- queries ----

inline bool vcard_not_empty(const vcard_t& obj) {
    return stringarray_not_empty(obj.names);
}
// The value of the first property whose name equals `name` ignoring ASCII case, or the shared empty
// string.
const string_t& vcard_find(const vcard_t& obj, const string_t& name);

// ---- scope holder ----

class VcardScope : public vcard_t {
public:
    VcardScope() { vcard_init(*this); }
    ~VcardScope() { vcard_term(*this); }
    VcardScope(const VcardScope&) = delete;
    VcardScope& operator=(const VcardScope&) = delete;
};

} // namespace qm
