// The vCard target: a barcode's text, from a printed code or a peer's options, read as a contact
// card. Input: the text (up to its first zero byte, as the program receives texts).
// Contract: names and values pair up, no value is empty, a failed read leaves both lists empty,
// every name finds a value and a copy holds the same properties.

#include "fuzz/fuzz_targets.h"

#include "qm/core/stringarray.h"
#include "qm/core/vcard.h"

namespace qm::test {

bool fuzz_vcard(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    const String text = fuzz_text(data, size);
    VcardScope card;
    const bool read = vcard_parse(card, text);
    const u64 count = stringarray_size(card.names);
    check.expect(count == stringarray_size(card.values), "names and values do not pair up");
    if (!read) check.expect(count == 0, "a failed read leaves properties");
    for (u64 i = 0; i < count && i < stringarray_size(card.values); ++i) {
        check.expect(string_not_empty(stringarray_get(card.values, i)), "a property has an empty value");
        check.expect(string_not_empty(vcard_find(card, stringarray_get(card.names, i))),
                     "a name does not find its value");
    }
    VcardScope copy;
    if (vcard_copy(copy, card))
        check.expect(stringarray_size(copy.names) == count && stringarray_size(copy.values) == count,
                     "a copy holds other properties");
    return check.ok();
}

} // namespace qm::test
