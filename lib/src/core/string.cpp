#include "qm/core/string.h"

#include "qm/core/hash.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm {

namespace {

// The one text every empty string points at.
const char empty_text[1] = "";

constexpr u32 STRING_TAG = make_tag("str");
// Larger requests are refused before any size arithmetic can overflow.
constexpr u64 MAX_STRING_BYTES = u64(1) << 48;

bool is_dynamic(const string_t& obj) {
    return obj.storage == STRINGSTORAGE_DynamicAllocation;
}

const char* text_of(const string_t& obj) {
    return obj.cstr ? obj.cstr : empty_text;
}

void release_block(string_t& obj) {
    if (is_dynamic(obj)) memory_free(obj.mem);
    obj.mem = nullptr;
    obj.max_bytes = 0;
    obj.storage = STRINGSTORAGE_Reference;
}

void refer(string_t& obj, const char* cstr, u64 length) {
    obj.cstr = length ? cstr : empty_text;
    obj.mem = nullptr;
    obj.length = length;
    obj.max_bytes = 0;
    obj.storage = STRINGSTORAGE_Reference;
}

// Whether the bytes start inside the string's own block (a writer could move or overwrite them).
bool inside_block(const string_t& obj, const char* bytes) {
    if (!is_dynamic(obj) || obj.mem == nullptr) return false;
    const char* begin = static_cast<const char*>(obj.mem);
    return bytes >= begin && bytes < begin + obj.max_bytes;
}

// A private copy of bytes that lie inside the string being written; freed by the caller.
char* detach_bytes(const char* bytes, u64 length) {
    char* copy = static_cast<char*>(std::malloc(length));
    if (copy == nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to copy %llu bytes of a string",
                   (unsigned long long)length);
        return nullptr;
    }
    std::memcpy(copy, bytes, length);
    return copy;
}

// The string invariants. Debug builds scan the whole text for an inner zero byte; release builds
// check only the terminating zero, so that releasing or writing a string costs no pass over it.
void check_invariant(const string_t& obj) {
#ifndef NDEBUG
    QM_ASSERT(string_cstr(obj)[string_length(obj)] == 0 && string_length(obj) == strlen(string_cstr(obj)));
#else
    QM_ASSERT_AS(
        string_cstr(obj)[string_length(obj)] == 0,
        "string_cstr(obj)[string_length(obj)] == 0 && string_length(obj) == strlen(string_cstr(obj))");
#endif
    if (is_dynamic(obj)) QM_ASSERT(obj.cstr == obj.mem);
}

// Appends the code point as UTF-8.
void encode(std::string& out, u32 codepoint) {
    if (codepoint < 0x80) {
        out += char(codepoint);
    } else if (codepoint < 0x800) {
        out += char(0xC0 | (codepoint >> 6));
        out += char(0x80 | (codepoint & 0x3F));
    } else if (codepoint < 0x10000) {
        out += char(0xE0 | (codepoint >> 12));
        out += char(0x80 | ((codepoint >> 6) & 0x3F));
        out += char(0x80 | (codepoint & 0x3F));
    } else {
        out += char(0xF0 | (codepoint >> 18));
        out += char(0x80 | ((codepoint >> 12) & 0x3F));
        out += char(0x80 | ((codepoint >> 6) & 0x3F));
        out += char(0x80 | (codepoint & 0x3F));
    }
}

constexpr u32 REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the bytes as UTF-8 and encodes them again; what cannot be decoded becomes U+FFFD.
std::string reencode_utf8(const std::string& src) {
    std::string out;
    out.reserve(src.size());
    const u8* bytes = reinterpret_cast<const u8*>(src.data());
    const u64 size = src.size();
    u64 i = 0;
    while (i < size) {
        const u8 lead = bytes[i];
        if (lead < 0x80) {
            out += char(lead);
            ++i;
            continue;
        }
        if (lead < 0xC2 || lead > 0xF4) {
            encode(out, REPLACEMENT_CHARACTER);
            ++i;
            continue;
        }
        const u64 count = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        u32 codepoint = lead & (lead < 0xE0 ? 0x1F : lead < 0xF0 ? 0x0F : 0x07);
        u64 k = 1;
        for (; k <= count; ++k) {
            if (i + k >= size || (bytes[i + k] & 0xC0) != 0x80) break;
            codepoint = (codepoint << 6) | (bytes[i + k] & 0x3F);
        }
        if (k <= count) {
            // Missing or wrong continuation byte: the sequence and that byte are consumed.
            encode(out, REPLACEMENT_CHARACTER);
            i = i + k + 1 < size ? i + k + 1 : size;
            continue;
        }
        const u32 smallest = count == 1 ? 0x80 : count == 2 ? 0x800 : 0x10000;
        if (codepoint < smallest || (codepoint >= 0xD800 && codepoint <= 0xDFFF) || codepoint > 0x10FFFF) {
            // Overlong, surrogate or out of range: resume right after the lead byte.
            encode(out, REPLACEMENT_CHARACTER);
            ++i;
            continue;
        }
        encode(out, codepoint);
        i += count + 1;
    }
    return out;
}

} // namespace

// ---- the lock protocol ----------------------------------------------------------------------

namespace {

// The lock. With keep_text the text, cut to n bytes, is copied into a new block and the rest of
// that block is zeroed; without it a new block holds the empty text and its other bytes are left
// for the writer to fill.
bool lock_block(string_t& obj, u64 n, char** out, bool keep_text) {
    if (out) *out = nullptr;
    if (n >= MAX_STRING_BYTES) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "string of %llu bytes refused (tag %.3s)",
                   (unsigned long long)n, reinterpret_cast<const char*>(&obj.tag));
        return false;
    }
    u64 needed = n + 1;
    if (is_dynamic(obj) && obj.max_bytes >= needed && memory_refcount(obj.mem) == 1) {
        QM_ASSERT(obj.cstr == obj.mem);
        obj.cstr = static_cast<char*>(obj.mem);
        if (out) *out = static_cast<char*>(obj.mem);
        return true;
    }
    if (obj.max_bytes < needed && (obj.flags & BUFFERFLAG_Grow)) {
        needed = needed * 3 / 2;
        if (needed < 17) needed = 16;
    }
    char* mem = static_cast<char*>(memory_alloc(needed, 4, obj.tag ? obj.tag : STRING_TAG, obj.memory_flags));
    if (mem == nullptr) return false;
    const u64 num_bytes = needed;
    if (keep_text) {
        const u64 used = obj.length < n ? obj.length : n;
        QM_ASSERT(used < num_bytes);
        if (used) std::memcpy(mem, obj.cstr, used);
        std::memset(mem + used, 0, num_bytes - used);
    } else {
        mem[0] = 0;
        obj.length = 0;
    }
    if (is_dynamic(obj)) memory_free(obj.mem);
    obj.mem = mem;
    obj.cstr = mem;
    obj.max_bytes = num_bytes;
    obj.storage = STRINGSTORAGE_DynamicAllocation;
    if (out) *out = mem;
    return true;
}

// A block a formatting call made for a short text is given back down to the text's size: the first
// attempt reserves a kilobyte or so, and a string kept for long (a photo's capture date, its hash)
// would hold it all its life. Only a block of this string's own, larger than needed by this much.
constexpr u64 FIT_SURPLUS = 256;

void fit_new_block(string_t& obj, const void* block_before) {
    if (!is_dynamic(obj) || obj.mem == block_before || memory_refcount(obj.mem) != 1) return;
    if (obj.max_bytes < obj.length + 1 + FIT_SURPLUS) return;
    char* mem =
        static_cast<char*>(memory_alloc(obj.length + 1, 4, obj.tag ? obj.tag : STRING_TAG, obj.memory_flags));
    if (mem == nullptr) return; // the larger block stays
    std::memcpy(mem, obj.cstr, obj.length);
    mem[obj.length] = 0;
    memory_free(obj.mem);
    obj.mem = mem;
    obj.cstr = mem;
    obj.max_bytes = obj.length + 1;
    check_invariant(obj);
}

} // namespace

bool string_lock(string_t& obj, u64 n, char** out) {
    return lock_block(obj, n, out, true);
}

bool string_lock_for_overwrite(string_t& obj, u64 n, char** out) {
    return lock_block(obj, n, out, false);
}

void string_unlock(string_t& obj, u64 length) {
    QM_ASSERT(obj.max_bytes >= length + 1U);
    QM_ASSERT(obj.storage != STRINGSTORAGE_DynamicAllocation || memory_refcount(obj.mem) == 1U);
    if (!is_dynamic(obj) || obj.max_bytes == 0) return; // nothing of ours to write into
    if (obj.max_bytes < length + 1) length = obj.max_bytes - 1;
    static_cast<char*>(obj.mem)[length] = 0;
    obj.length = length;
    check_invariant(obj);
}

void string_unlock_strlen(string_t& obj) {
    if (!is_dynamic(obj) || obj.max_bytes == 0) {
        string_unlock(obj, obj.length);
        return;
    }
    const char* mem = static_cast<const char*>(obj.mem);
    const void* zero = std::memchr(mem, 0, obj.max_bytes);
    string_unlock(obj, zero ? u64(static_cast<const char*>(zero) - mem) : obj.max_bytes - 1);
}

bool string_reserve(string_t& obj, u64 n) {
    if (n < obj.length) n = obj.length;
    char* ptr = nullptr;
    if (!string_lock(obj, n, &ptr)) return false;
    string_unlock(obj, obj.length);
    return true;
}

// ---- life cycle --------------------------------------------------------------------------------

void string_init(string_t& obj) {
    refer(obj, empty_text, 0);
    obj.tag = STRING_TAG;
    obj.memory_flags = 0;
    obj.flags = BUFFERFLAG_Grow;
}

void string_init_cstr(string_t& obj, const char* cstr) {
    string_init(obj);
    string_set_cstr(obj, cstr);
}

void string_init_cstrn(string_t& obj, const char* cstr, u64 length) {
    string_init(obj);
    string_set_cstrn(obj, cstr, length);
}

void string_set_cstr(string_t& obj, const char* cstr) {
    release_block(obj);
    if (cstr == nullptr || cstr[0] == 0) {
        refer(obj, empty_text, 0);
        return;
    }
    const u64 length = std::strlen(cstr);
    QM_ASSERT(cstr[length] == 0);
    refer(obj, cstr, length);
}

void string_set_cstrn(string_t& obj, const char* cstr, u64 length) {
    release_block(obj);
    if (cstr == nullptr || length == 0 || cstr[0] == 0) {
        refer(obj, empty_text, 0);
        return;
    }
    QM_ASSERT(cstr[length] == 0);
    if (cstr[length] != 0) {
        // Not terminated where promised: a reference would let readers run past the text.
        refer(obj, empty_text, 0);
        string_copy_cstrn(obj, cstr, length);
        return;
    }
    refer(obj, cstr, length);
}

void string_term(string_t& obj) {
    check_invariant(obj);
    release_block(obj);
    refer(obj, empty_text, 0);
    obj.tag = STRING_TAG;
    obj.memory_flags = 0;
    obj.flags = 0;
}

void string_clear(string_t& obj) {
    if (is_dynamic(obj) && !(obj.flags & BUFFERFLAG_FreeOnClear)) {
        // Keep a block of the same size for the next write; a shared block is left to its owners.
        obj.length = 0;
        char* ptr = nullptr;
        if (string_lock(obj, obj.max_bytes - 1, &ptr)) {
            string_unlock(obj, 0);
            return;
        }
    }
    release_block(obj);
    refer(obj, empty_text, 0);
}

void string_set_flags(string_t& obj, u32 memory_flags, u32 string_flags) {
    obj.memory_flags = memory_flags;
    obj.flags = string_flags | BUFFERFLAG_Grow;
}

string_t string_make(const char* cstr) {
    string_t obj;
    string_init_cstr(obj, cstr);
    return obj;
}

// ---- assignment --------------------------------------------------------------------------------

namespace {

bool can_share(const string_t& src) {
    return is_dynamic(src) && !(src.flags & BUFFERFLAG_DoNotShare) &&
           !(src.memory_flags & BUFFERFLAG_DoNotShare);
}

void share(string_t& dst, const string_t& src) {
    memory_addref(src.mem);
    release_block(dst);
    dst.cstr = src.cstr;
    dst.mem = src.mem;
    dst.length = src.length;
    dst.max_bytes = src.max_bytes;
    dst.storage = STRINGSTORAGE_DynamicAllocation;
}

} // namespace

bool string_copy(string_t& dst, const string_t& src) {
    if (&dst == &src) return true;
    if (src.length == 0) {
        string_clear(dst);
        return true;
    }
    if (can_share(src)) {
        share(dst, src);
        return true;
    }
    return string_copy_cstrn(dst, src.cstr, src.length);
}

bool string_assign(string_t& dst, const string_t& src) {
    if (&dst == &src) return true;
    if (src.length != 0 && !is_dynamic(src) && !(src.flags & BUFFERFLAG_DoNotShare)) {
        release_block(dst);
        refer(dst, src.cstr, src.length);
        return true;
    }
    return string_copy(dst, src);
}

bool string_copy_cstr(string_t& dst, const char* cstr) {
    if (cstr == nullptr || cstr[0] == 0) {
        string_clear(dst);
        return true;
    }
    return string_copy_cstrn(dst, cstr, std::strlen(cstr));
}

bool string_copy_cstrn(string_t& dst, const char* cstr, u64 length) {
    if (cstr == nullptr || length == 0) {
        string_clear(dst);
        return true;
    }
    if (inside_block(dst, cstr)) {
        char* copy = detach_bytes(cstr, length);
        if (copy == nullptr) return false;
        const bool ok = string_copy_cstrn(dst, copy, length);
        std::free(copy);
        return ok;
    }
    const u64 old_length = dst.length;
    dst.length = 0; // nothing of the old text needs to survive the lock
    char* ptr = nullptr;
    if (!string_lock(dst, length, &ptr)) {
        dst.length = old_length;
        return false;
    }
    std::memcpy(ptr, cstr, length);
    string_unlock(dst, length);
    return true;
}

bool string_copy_stdstring(string_t& dst, const std::string& src) {
    const std::string text = reencode_utf8(src);
    return string_copy_cstr(dst, text.c_str());
}

void string_to_stdstring(const string_t& src, std::string& out) {
    out.assign(text_of(src), src.length);
}

// ---- queries -----------------------------------------------------------------------------------

u32 string_hash(const string_t& obj) {
    return hash_bytes(text_of(obj), obj.length);
}

// ---- appending and formatting --------------------------------------------------------------------

bool string_append(string_t& obj, const string_t& text) {
    return string_append_cstrn(obj, text_of(text), text.length);
}

bool string_append_cstr(string_t& obj, const char* cstr) {
    if (cstr == nullptr || cstr[0] == 0) return true;
    return string_append_cstrn(obj, cstr, std::strlen(cstr));
}

bool string_append_cstrn(string_t& obj, const char* bytes, u64 length) {
    if (bytes == nullptr || length == 0) return true;
    if (inside_block(obj, bytes)) {
        char* copy = detach_bytes(bytes, length);
        if (copy == nullptr) return false;
        const bool ok = string_append_cstrn(obj, copy, length);
        std::free(copy);
        return ok;
    }
    const u64 old_length = obj.length;
    if (is_dynamic(obj) && old_length + length < obj.max_bytes && memory_refcount(obj.mem) == 1) {
        // The block is ours and has room: the lock would write in place, so write directly.
        char* ptr = static_cast<char*>(obj.mem);
        std::memcpy(ptr + old_length, bytes, length);
        ptr[old_length + length] = 0;
        obj.length = old_length + length;
        check_invariant(obj);
        return true;
    }
    char* ptr = nullptr;
    if (!string_lock(obj, old_length + length, &ptr)) return false;
    std::memcpy(ptr + old_length, bytes, length);
    string_unlock(obj, old_length + length);
    return true;
}

bool string_append_char(string_t& obj, char c) {
    return string_append_cstrn(obj, &c, 1);
}

bool string_format(string_t& obj, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool ok = string_vformat(obj, format, args);
    va_end(args);
    return ok;
}

namespace {

// A short text is formatted on the stack first and then copied in at its size: the block a string
// keeps for long (a photo's capture date, its hash) has no spare room from a formatting reserve.
constexpr u64 SHORT_FORMAT_BYTES = 256;

// The formatted length (-1 when the format fails, logged); the text is in `out` when shorter than
// SHORT_FORMAT_BYTES.
int format_short(char (&out)[SHORT_FORMAT_BYTES], const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int result = std::vsnprintf(out, sizeof(out), format, copy);
    va_end(copy);
    if (result < 0) log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to format \"%s\"", format);
    return result;
}

} // namespace

bool string_vformat(string_t& obj, const char* format, va_list args) {
    QM_ASSERT(format != nullptr);
    if (format == nullptr) return false;
    char short_text[SHORT_FORMAT_BYTES];
    const int short_length = format_short(short_text, format, args);
    if (short_length < 0) return false;
    if (u64(short_length) < SHORT_FORMAT_BYTES) return string_copy_cstrn(obj, short_text, u64(short_length));
    const u64 old_length = obj.length;
    const u64 room = obj.max_bytes ? obj.max_bytes - 1 : 0;
    u64 capacity = std::strlen(format) + 200;
    if (capacity < room) capacity = room;
    const void* block_before = obj.mem;
    obj.length = 0; // the old text is replaced; no need to carry it into a new block
    for (bool first = true;; first = false) {
        char* ptr = nullptr;
        if (!string_lock(obj, capacity, &ptr)) {
            // The first attempt leaves the old text as it was; a failed retry leaves the string
            // holding a cut-off text, so it is emptied instead.
            if (first)
                obj.length = old_length;
            else
                string_clear(obj);
            return false;
        }
        va_list copy;
        va_copy(copy, args);
        const int result = std::vsnprintf(ptr, capacity, format, copy);
        va_end(copy);
        if (result <= 0) {
            if (result < 0)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to format \"%s\"", format);
            string_unlock(obj, 0);
            return result == 0;
        }
        if (u64(result) < capacity) {
            string_unlock(obj, u64(result));
            fit_new_block(obj, block_before);
            return true;
        }
        obj.length = 0;
        const u64 grown = 2 * u64(result) + 2;
        const u64 now_room = obj.max_bytes ? obj.max_bytes - 1 : 0;
        capacity = grown > now_room ? grown : now_room;
    }
}

bool string_append_format(string_t& obj, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool ok = string_append_vformat(obj, format, args);
    va_end(args);
    return ok;
}

bool string_append_vformat(string_t& obj, const char* format, va_list args) {
    QM_ASSERT(format != nullptr);
    if (format == nullptr) return false;
    const u64 old_length = obj.length;
    // A string that grows by half on each new block (or has the room, or is empty) takes a short
    // text at its size; one that grows only by what is asked keeps the reserve below, so that appends
    // in a loop do not make a new block each time.
    const bool has_room = is_dynamic(obj) && old_length + SHORT_FORMAT_BYTES <= obj.max_bytes;
    if ((obj.flags & BUFFERFLAG_Grow) || has_room || old_length == 0) {
        char short_text[SHORT_FORMAT_BYTES];
        const int short_length = format_short(short_text, format, args);
        if (short_length < 0) return false;
        if (u64(short_length) < SHORT_FORMAT_BYTES)
            return string_append_cstrn(obj, short_text, u64(short_length));
    }
    const void* block_before = obj.mem;
    const u64 room = obj.max_bytes ? obj.max_bytes - 1 : 0;
    u64 capacity = old_length + std::strlen(format) + 1000;
    if (capacity < room) capacity = room;
    for (;;) {
        char* ptr = nullptr;
        if (!string_lock(obj, capacity, &ptr)) return false;
        va_list copy;
        va_copy(copy, args);
        const int result = std::vsnprintf(ptr + old_length, capacity - old_length, format, copy);
        va_end(copy);
        if (result <= 0) {
            if (result < 0)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to format \"%s\"", format);
            string_unlock(obj, old_length);
            return result == 0;
        }
        if (old_length + u64(result) < capacity) {
            string_unlock(obj, old_length + u64(result));
            // Only a string that was empty: appends that follow would make the block anew each time.
            if (old_length == 0) fit_new_block(obj, block_before);
            return true;
        }
        string_unlock(obj, old_length);
        const u64 grown = 2 * (old_length + u64(result)) + 2;
        const u64 now_room = obj.max_bytes ? obj.max_bytes - 1 : 0;
        capacity = grown > now_room ? grown : now_room;
    }
}

bool string_hexdump(string_t& obj, const void* bytes, u64 count) {
    if (bytes == nullptr || count == 0) return true;
    if (count >= MAX_STRING_BYTES / 8) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "hex dump of %llu bytes refused",
                   (unsigned long long)count);
        return false;
    }
    static const char digits[] = "0123456789ABCDEF";
    const u8* data = static_cast<const u8*>(bytes);
    // One line at most: 16 offset digits, a blank, 16 x 3 hex columns, a blank, "  |", 16
    // characters, "|\n".
    constexpr u64 LINE_BYTES = 16 + 1 + 48 + 1 + 3 + 16 + 2;
    const u64 lines = (count + 15) / 16;
    const u64 old_length = obj.length;
    char* ptr = nullptr;
    if (!string_lock(obj, old_length + lines * LINE_BYTES, &ptr)) return false;
    char* out = ptr + old_length;
    for (u64 offset = 0; offset < count; offset += 16) {
        const u64 n = count - offset < 16 ? count - offset : 16;
        // The offset as "%08llx": at least eight lower-case hex digits.
        static const char lower[] = "0123456789abcdef";
        int offset_digits = 8;
        while (offset_digits < 16 && (offset >> (4 * offset_digits)) != 0)
            ++offset_digits;
        for (int shift = 4 * (offset_digits - 1); shift >= 0; shift -= 4)
            *out++ = lower[(offset >> shift) & 0x0F];
        *out++ = ' ';
        for (u64 i = 0; i < 16; ++i) {
            if (i == 8) *out++ = ' ';
            *out++ = ' ';
            if (i < n) {
                *out++ = digits[data[offset + i] >> 4];
                *out++ = digits[data[offset + i] & 0x0F];
            } else {
                *out++ = ' ';
                *out++ = ' ';
            }
        }
        *out++ = ' ';
        *out++ = ' ';
        *out++ = '|';
        for (u64 i = 0; i < n; ++i) {
            const u8 c = data[offset + i];
            *out++ = c >= 0x20 && c <= 0x7E ? char(c) : '.';
        }
        *out++ = '|';
        *out++ = '\n';
    }
    string_unlock(obj, u64(out - ptr));
    return true;
}

// ---- comparing and searching ---------------------------------------------------------------------

namespace {

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equal_nocase(const char* a, const char* b, u64 length) {
    for (u64 i = 0; i < length; ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

} // namespace

bool string_eq(const string_t& a, const string_t& b) {
    if (a.cstr == b.cstr) return true;
    return a.length == b.length && std::memcmp(text_of(a), text_of(b), a.length) == 0;
}

int string_compare(const string_t& a, const string_t& b) {
    if (a.cstr == b.cstr) return 0;
    const u64 common = a.length < b.length ? a.length : b.length;
    const int order = std::memcmp(text_of(a), text_of(b), common);
    if (order != 0) return order;
    return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

bool string_eq_nocase(const string_t& a, const string_t& b) {
    if (a.cstr == b.cstr) return true;
    return a.length == b.length && equal_nocase(text_of(a), text_of(b), a.length);
}

bool string_contains(const string_t& obj, const string_t& needle) {
    if (needle.length == 0) return true;
    return memmem(text_of(obj), obj.length, text_of(needle), needle.length) != nullptr;
}

bool string_contains_nocase(const string_t& obj, const string_t& needle) {
    if (needle.length == 0) return true;
    if (needle.length > obj.length) return false;
    const char* text = text_of(obj);
    for (u64 at = 0; at + needle.length <= obj.length; ++at) {
        if (equal_nocase(text + at, text_of(needle), needle.length)) return true;
    }
    return false;
}

bool string_has_char_if(const string_t& obj, codepoint_predicate_fn predicate) {
    utf8iter_t it;
    if (!utf8_iter_init(it, obj.cstr, 0)) return false;
    do {
        if (predicate(utf8_iter_codepoint(it))) return true;
    } while (utf8_iter_next(it));
    return false;
}

// ---- code point editing ------------------------------------------------------------------------

bool string_map_chars(string_t& obj, codepoint_mapper_fn mapper) {
    utf8iter_t it;
    if (!utf8_iter_init(it, obj.cstr, 0)) return true;
    char* ptr = nullptr;
    do {
        const u32 c = utf8_iter_codepoint(it);
        const u32 m = mapper(c);
        if (m == c || !utf8_is_ascii(c) || !utf8_is_ascii(m)) continue;
        if (ptr == nullptr) {
            if (!string_lock(obj, obj.length, &ptr)) return false;
            it.cstr = ptr; // same text, now in a block of our own
        }
        ptr[utf8_iter_offset(it)] = char(m);
    } while (utf8_iter_next(it));
    if (ptr != nullptr) string_unlock(obj, obj.length);
    return true;
}

bool string_remove_chars(string_t& obj, codepoint_predicate_fn predicate) {
    utf8iter_t it;
    if (!utf8_iter_init(it, obj.cstr, 0)) return true;
    // The text is compacted in place once the first code point to remove is found; the write
    // position never passes the read position.
    char* ptr = nullptr;
    u64 out = 0;
    u64 end = 0;
    do {
        const u64 offset = utf8_iter_offset(it);
        const u64 length = utf8_iter_length(it);
        if (predicate(utf8_iter_codepoint(it))) {
            if (ptr == nullptr) {
                if (!string_lock(obj, obj.length, &ptr)) return false;
                it.cstr = ptr; // same text, now in a block of our own
                out = offset;
            }
        } else if (ptr != nullptr) {
            std::memmove(ptr + out, ptr + offset, length);
            out += length;
        }
        end = offset + length;
    } while (utf8_iter_next(it));
    if (ptr == nullptr) return true;
    // A walk that stopped at a malformed sequence leaves the rest of the text as it is.
    if (end < obj.length) {
        std::memmove(ptr + out, ptr + end, obj.length - end);
        out += obj.length - end;
    }
    string_unlock(obj, out);
    return true;
}

bool string_trim_end(string_t& obj, codepoint_predicate_fn predicate) {
    utf8iter_t it;
    if (!utf8_iter_init(it, obj.cstr, obj.length)) return true;
    u64 keep = obj.length;
    while (predicate(utf8_iter_codepoint(it))) {
        keep = utf8_iter_offset(it);
        if (!utf8_iter_prev(it)) break;
    }
    if (keep == obj.length) return true;
    if (keep == 0) {
        string_clear(obj);
        return true;
    }
    char* ptr = nullptr;
    if (!string_lock(obj, keep, &ptr)) return false;
    string_unlock(obj, keep);
    return true;
}

bool string_trim_start(string_t& obj, codepoint_predicate_fn predicate) {
    utf8iter_t it;
    if (!utf8_iter_init(it, obj.cstr, 0)) return true;
    u64 skip = 0;
    while (predicate(utf8_iter_codepoint(it))) {
        skip = utf8_iter_offset(it) + utf8_iter_length(it);
        if (!utf8_iter_next(it)) break;
    }
    if (skip == 0) return true;
    if (skip >= obj.length) {
        string_clear(obj);
        return true;
    }
    const u64 keep = obj.length - skip;
    char* ptr = nullptr;
    if (!string_lock(obj, obj.length, &ptr)) return false;
    std::memmove(ptr, ptr + skip, keep);
    string_unlock(obj, keep);
    return true;
}

bool string_trim(string_t& obj, codepoint_predicate_fn predicate) {
    return string_trim_end(obj, predicate) && string_trim_start(obj, predicate);
}

// ---- the owning class ----------------------------------------------------------------------------

String::String() {
    string_init(*this);
    string_set_flags(*this, 0, BUFFERFLAG_FreeOnClear);
}

String::String(const char* cstr) : String() {
    string_copy_cstr(*this, cstr);
}

String::String(const char* bytes, u64 length) : String() {
    string_copy_cstrn(*this, bytes, length);
}

String::String(const string_t& other) : String() {
    string_copy(*this, other);
}

String::String(const String& other) : String() {
    string_copy(*this, other);
}

String::String(String&& other) noexcept : String() {
    if (other.storage == STRINGSTORAGE_DynamicAllocation) {
        // Take over the block and leave the other empty.
        cstr = other.cstr;
        mem = other.mem;
        length = other.length;
        max_bytes = other.max_bytes;
        storage = other.storage;
        refer(other, empty_text, 0);
    } else {
        string_copy(*this, other);
    }
}

String::~String() {
    if (owned) string_term(*this);
}

String& String::operator=(const String& other) {
    string_copy(*this, other);
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (this == &other) return *this;
    if (other.storage == STRINGSTORAGE_DynamicAllocation) {
        release_block(*this);
        cstr = other.cstr;
        mem = other.mem;
        length = other.length;
        max_bytes = other.max_bytes;
        storage = other.storage;
        refer(other, empty_text, 0);
    } else {
        string_copy(*this, other);
    }
    return *this;
}

String& String::operator=(const string_t& other) {
    string_copy(*this, other);
    return *this;
}

String& String::operator=(const char* cstr) {
    string_copy_cstr(*this, cstr);
    return *this;
}

} // namespace qm
