// Product version texts. The search finds what the patterns "v?([0-9]+)\.([0-9]+)-beta-([0-9]+)" and
// "v?([0-9]+)\.([0-9]+)" (ASCII case ignored, first match from the left) find, with one linear scan
// and no recursion, so that a text from a peer can cost neither a stack overflow nor an exception.
#include "qm/core/productversion.h"

#include "qm/core/log.h"
#include "qm/core/string.h"

#include <charconv>
#include <cstring>

namespace qm {

namespace {

struct span_t {
    u64 begin = 0;
    u64 end = 0; // one past the last digit; begin == end: no digits
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

span_t digits_at(const char* text, u64 length, u64 at) {
    span_t span{at, at};
    while (span.end < length && is_digit(text[span.end]))
        span.end++;
    return span;
}

bool word_at(const char* text, u64 length, u64 at, const char* word) {
    const u64 n = std::strlen(word);
    if (at > length || length - at < n) return false;
    for (u64 i = 0; i < n; ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

struct match_t {
    span_t major, minor, beta;
};

// The first "<digits>.<digits>" (with "-beta-<digits>" after it when `with_beta`). A match that
// starts inside a run of digits would start earlier at the run's first digit, so only whole runs
// can begin one; the optional "v" before the run does not change the numbers.
bool find_version(const char* text, u64 length, bool with_beta, match_t& out) {
    u64 at = 0;
    while (at < length) {
        if (!is_digit(text[at])) {
            at++;
            continue;
        }
        const span_t major = digits_at(text, length, at);
        at = major.end;
        if (major.end >= length || text[major.end] != '.') continue;
        const span_t minor = digits_at(text, length, major.end + 1);
        if (minor.begin == minor.end) continue;
        if (!with_beta) {
            out = {major, minor, {}};
            return true;
        }
        if (!word_at(text, length, minor.end, "-beta-")) continue;
        const span_t beta = digits_at(text, length, minor.end + 6);
        if (beta.begin == beta.end) continue;
        out = {major, minor, beta};
        return true;
    }
    return false;
}

bool read_version_number(const char* text, span_t span, s32& out) {
    const std::from_chars_result result = std::from_chars(text + span.begin, text + span.end, out, 10);
    return result.ec == std::errc() && result.ptr == text + span.end;
}

} // namespace

bool productversion_parse(ProductVersion& version, const string_t& text) {
    const char* cstr = string_cstr(text);
    const u64 length = string_length(text);
    if (length > PRODUCTVERSION_MaxText) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General,
                   "product version text too long (%llu bytes): %.40s...", (unsigned long long)length, cstr);
        return false;
    }
    match_t match;
    const bool beta = find_version(cstr, length, true, match);
    if (!beta && !find_version(cstr, length, false, match)) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "no product version in: %s", cstr);
        return false;
    }
    s32 major = 0, minor = 0, beta_number = 0;
    if (!read_version_number(cstr, match.major, major) || !read_version_number(cstr, match.minor, minor) ||
        (beta && !read_version_number(cstr, match.beta, beta_number))) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "product version number out of range: %s", cstr);
        return false;
    }
    version.major = major;
    version.minor = minor;
    version.beta = beta_number;
    return true;
}

bool productversion_parse(ProductVersion& version, const char* text) {
    const string_t view = string_make(text ? text : "");
    return productversion_parse(version, view);
}

} // namespace qm
