#pragma once
// The base types every module of the core runtime shares: fixed-width integers, memory tags and
// flags, the plain records of strings, buffers and typed arrays, and the assertion macro.
// The records are plain data: a zero-initialised record is empty and owns nothing; the functions
// that work on them live in string.h, buffer.h and array.h.

#include <cstddef>
#include <cstdint>

namespace qm {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using f32 = float;
using f64 = double;

// A memory tag: three ASCII letters, the first in the lowest byte, the high byte 0 (so the tag
// read as bytes is a NUL-terminated text).
constexpr u32 make_tag(const char (&text)[4]) {
    return u32(u8(text[0])) | (u32(u8(text[1])) << 8) | (u32(u8(text[2])) << 16);
}

// Memory, buffer and string flags.
enum : u32 {
    BUFFERFLAG_DoNotShare = 1,   // a copy never shares the block; never reported as a leak
    BUFFERFLAG_Grow = 2,         // a growing lock allocates 1.5 times what is needed (at least 16)
    BUFFERFLAG_FreeOnClear = 4,  // clearing releases the block
    MEMORYFLAG_ZeroFill = 2,     // the whole allocation is zero-filled
};

enum : u8 { STRINGSTORAGE_Reference = 0, STRINGSTORAGE_DynamicAllocation = 1 };
enum : u8 { BUFFERSTORAGE_None = 0, BUFFERSTORAGE_ConstReference = 1, BUFFERSTORAGE_DynamicAllocation = 2 };

// The byte string of the program: UTF-8 by convention, always NUL-terminated, either referring to
// text owned elsewhere (storage Reference, mem null) or holding one reference on a block of its own
// (cstr == mem). `cstr` is never null once initialised.
struct string_t {
    const char* cstr = nullptr;
    void* mem = nullptr;
    u64 length = 0;
    u64 max_bytes = 0;
    u32 tag = 0;
    u32 memory_flags = 0;
    u32 flags = 0;
    u8 storage = STRINGSTORAGE_Reference;
};

// A static string record over a literal: refers to the text, owns no block.
#define QM_STATIC_STRING(literal) \
    ::qm::string_t { (literal), nullptr, sizeof(literal) - 1, 0, 0, 0, 0, ::qm::STRINGSTORAGE_Reference }

// The byte buffer: refers to bytes owned elsewhere (read only) or holds one reference on a block.
struct buffer_t {
    u8* ptr = nullptr;
    void* mem = nullptr;
    u64 num_bytes = 0;
    u64 max_bytes = 0;
    u32 tag = 0;
    u32 memory_flags = 0;
    u32 flags = 0;
    u8 storage = BUFFERSTORAGE_None;
};

// The growable typed array over a buffer; elements are moved as raw bytes, never constructed or
// destroyed by the array.
template <typename T> struct array_t {
    u64 size = 0;
    bool is_sorted = true;
    buffer_t buffer{};
};

// ---- assertions -------------------------------------------------------------------------------
// An assertion reports and returns; the code after it takes the safe branch. Each site owns one
// static record holding "<file>:<line>: ASSERT: <condition>\n".

// Reports a failed assertion: standard output, then the log at Error/General (once per thread at a
// time), then a flush of the log file. Returns to the caller.
void assert_failed(const string_t& record);

// Failed assertions reported on the calling thread since it started (tests read these).
u32 assert_thread_count();
// The record text of the last failed assertion on the calling thread ("" when none).
const char* assert_thread_last();
// Clears the calling thread's assertion count and last text.
void assert_thread_reset();

#define QM_STRINGIFY_(x) #x
#define QM_STRINGIFY(x) QM_STRINGIFY_(x)
#define QM_ASSERT_TEXT(text)                                                                              \
    do {                                                                                                  \
        static const ::qm::string_t qm_assert_record_ =                                                   \
            QM_STATIC_STRING(__FILE__ ":" QM_STRINGIFY(__LINE__) ": ASSERT: " text "\n");                  \
        ::qm::assert_failed(qm_assert_record_);                                                           \
    } while (0)

// Reports the condition's text when it is false. Evaluates to nothing; the caller carries on.
#define QM_ASSERT(cond)                                                                                   \
    do {                                                                                                  \
        if (!(cond)) QM_ASSERT_TEXT(#cond);                                                               \
    } while (0)

// Reports `text` (a string literal giving the condition as the reader should see it) when cond is
// false.
#define QM_ASSERT_AS(cond, text)                                                                          \
    do {                                                                                                  \
        if (!(cond)) QM_ASSERT_TEXT(text);                                                                \
    } while (0)

// Reports a site that must not be reached; `text` is a string literal condition such as
// "!\"malformed utf8 string\"".
#define QM_ASSERT_FAIL(literal) QM_ASSERT_TEXT(literal)

} // namespace qm
