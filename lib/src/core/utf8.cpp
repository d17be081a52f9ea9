#include "qm/core/utf8.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace qm {

namespace {

// Decodes the sequence that starts at `cstr`. The lead byte decides the length; continuation
// bytes that are wrong are reported and combined as they are. A sequence cut short by the
// terminating zero, a byte from 0xF8 up and the terminating zero itself end the walk (false); only
// the first two are reported. Never reads past the terminating zero.
bool decode(const u8* cstr, u32& codepoint, u64& length) {
    const u8 b0 = cstr[0];
    if (b0 == 0) return false;
    if (b0 < 0x80) {
        codepoint = b0;
        length = 1;
        return true;
    }
    u64 count = 0;
    if (b0 <= 0xDF) {
        count = 2;
    } else if (b0 <= 0xEF) {
        count = 3;
    } else if (b0 <= 0xF7) {
        count = 4;
    } else {
        QM_ASSERT_FAIL("!\"malformed utf8 string\"");
        return false;
    }
    for (u64 i = 1; i < count; ++i) {
        if (cstr[i] == 0) {
            QM_ASSERT_FAIL("!\"malformed utf8 string\"");
            return false;
        }
    }
    switch (count) {
    case 2:
        QM_ASSERT((cstr[1] & 0xC0) == 0x80);
        codepoint = (u32(b0 & 0x1F) << 6) | u32(cstr[1] & 0x3F);
        break;
    case 3:
        QM_ASSERT((cstr[1] & 0xC0) == 0x80);
        QM_ASSERT((cstr[2] & 0xC0) == 0x80);
        codepoint = (u32(b0 & 0x0F) << 12) | (u32(cstr[1] & 0x3F) << 6) | u32(cstr[2] & 0x3F);
        break;
    default:
        QM_ASSERT((cstr[1] & 0xC0) == 0x80);
        QM_ASSERT((cstr[2] & 0xC0) == 0x80);
        QM_ASSERT((cstr[3] & 0xC0) == 0x80);
        codepoint = (u32(b0 & 0x07) << 18) | (u32(cstr[1] & 0x3F) << 12) | (u32(cstr[2] & 0x3F) << 6) |
                    u32(cstr[3] & 0x3F);
        break;
    }
    length = count;
    return true;
}

// Makes the code point at `offset` current; the iterator is unchanged when that fails.
bool position_at(utf8iter_t& it, u64 offset) {
    u32 codepoint = 0;
    u64 length = 0;
    if (!decode(reinterpret_cast<const u8*>(it.cstr) + offset, codepoint, length)) return false;
    it.codepoint = codepoint;
    it.offset = offset;
    it.length = length;
    return true;
}

} // namespace

bool utf8_iter_init(utf8iter_t& it, const char* cstr, u64 offset) {
    it = utf8iter_t{};
    if (cstr == nullptr || cstr[0] == 0) return false;
    it.cstr = cstr;
    const u64 end = std::strlen(cstr);
    if (offset < end) return position_at(it, offset);
    // At the end: step back onto the last code point.
    it.offset = end;
    return utf8_iter_prev(it);
}

void utf8_iter_term(utf8iter_t& it) {
    it = utf8iter_t{};
}

bool utf8_iter_next(utf8iter_t& it) {
    if (it.cstr == nullptr) return false;
    return position_at(it, it.offset + it.length);
}

bool utf8_iter_prev(utf8iter_t& it) {
    if (it.cstr == nullptr || it.offset == 0) return false;
    const u8* text = reinterpret_cast<const u8*>(it.cstr);
    const u64 before = it.offset - 1;
    if (text[before] < 0x80 || text[before] >= 0xC0) return position_at(it, before);
    // A continuation byte: look back over at most three more bytes for its lead byte.
    for (u64 back = 1; back <= 3 && back <= before; ++back) {
        const u64 at = before - back;
        if ((text[at] & 0xC0) != 0x80) return position_at(it, at);
    }
    QM_ASSERT_FAIL("!\"malformed utf8 string\"");
    return false;
}

u32 utf8_tolower(u32 codepoint) {
    return codepoint < 128 ? u32(std::tolower(int(codepoint))) : codepoint;
}

u32 utf8_toupper(u32 codepoint) {
    return codepoint < 128 ? u32(std::toupper(int(codepoint))) : codepoint;
}

bool float_eq(f32 a, f32 b) {
    constexpr f32 epsilon = 1.1920929e-7f;
    const f32 smaller = a < b ? a : b;
    const f32 tolerance = smaller < 1.0f ? 10.0f * epsilon : 10.0f * epsilon * smaller;
    return std::fabs(a - b) < tolerance;
}

} // namespace qm
