#include "qm/app/app_filenamevalidation.h"

#include "qm/core/log.h"
#include "qm/core/string.h"

namespace qm {

namespace {

// Compiles the expression with the given flags; on a syntax error logs the Warning and returns
// false (nothing to free then).
bool compile_logged(regex_t& regex, const string_t& expression, int flags) {
    const int error = regcomp(&regex, string_cstr(expression), flags);
    if (error == 0) return true;
    char description[256];
    regerror(error, &regex, description, sizeof(description));
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
               "failed to compile filename validation regex: %s\nerror: %d - %s", string_cstr(expression),
               error, description);
    return false;
}

} // namespace

bool filenamevalidation_check(const string_t& expression) {
    regex_t regex;
    if (!compile_logged(regex, expression, REG_EXTENDED | REG_NOSUB)) return false;
    regfree(&regex);
    return true;
}

bool filenamevalidation_compile(filenamevalidation_t& obj, const string_t& expression) {
    filenamevalidation_free(obj);
    if (!filenamevalidation_check(expression)) return false;
    // The same grammar again, this time reporting where the match lies, so that the whole name can
    // be required to match. It compiled a moment ago; a failure here is only memory.
    if (!compile_logged(obj.regex, expression, REG_EXTENDED)) return false;
    obj.compiled = true;
    return true;
}

void filenamevalidation_free(filenamevalidation_t& obj) {
    if (obj.compiled) regfree(&obj.regex);
    obj.compiled = false;
}

bool filenamevalidation_match(const filenamevalidation_t& obj, const string_t& name) {
    if (!obj.compiled) return false;
    regmatch_t match[1];
    if (regexec(&obj.regex, string_cstr(name), 1, match, 0) != 0) return false;
    return match[0].rm_so == 0 && u64(match[0].rm_eo) == string_length(name);
}

} // namespace qm
