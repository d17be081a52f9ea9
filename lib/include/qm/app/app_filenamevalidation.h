#pragma once
// The filename validation expression: the user's POSIX extended regular expression (compiled with
// REG_EXTENDED | REG_NOSUB, so "\d" reads as "d" as glibc does) that the name of every saved photo
// must match as a whole. The options dialog's status line and the logic's check of saved photos
// compile it through the same function, so both agree on what is valid.
// - A record belongs to one thread (the GUI thread); a zero-initialised record holds no expression
//   and matches nothing. filenamevalidation_free releases it.
// - A failed compile logs one Warning (category App) with the expression and the regular
//   expression library's error code and description.

#include "qm/core/base.h"

#include <regex.h>

namespace qm {

struct string_t;

struct filenamevalidation_t {
    regex_t regex{};       // the expression, compiled for whole-name matching
    bool compiled = false; // regex holds a compiled expression
};

// ---- checks ----

// Compiles `expression` (UTF-8) with REG_EXTENDED | REG_NOSUB and frees it again: true when it
// compiles. An empty expression compiles (it matches every name) and logs nothing; a syntax error
// logs "failed to compile filename validation regex: %s" followed by "error: %d - %s".
bool filenamevalidation_check(const string_t& expression);

// ---- life cycle ----

// Replaces the record's expression: false (the record empty, the Warning logged) when the
// expression does not compile.
bool filenamevalidation_compile(filenamevalidation_t& obj, const string_t& expression);
void filenamevalidation_free(filenamevalidation_t& obj);

// ---- queries ----

// Whether the whole name matches the compiled expression (POSIX leftmost-longest). False when the
// record holds no expression.
bool filenamevalidation_match(const filenamevalidation_t& obj, const string_t& name);

} // namespace qm
