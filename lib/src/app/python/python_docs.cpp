// A script's documentation markup: the text of its first triple-double-quoted block.

#include "qm/app/python/python_interp.h"

#include "qm/core/filedata.h"
#include "qm/core/log.h"

#include <cstring>

namespace qm {

bool python_docs_markup_text(const string_t& text, string_t& markup) {
    string_clear(markup);
    // A plain search: the shortest text between the first pair of quote triples, whatever its size.
    const char* begin = string_cstr(text);
    const char* end = begin + string_length(text);
    const char* open = static_cast<const char*>(memmem(begin, size_t(end - begin), "\"\"\"", 3));
    const char* close =
        open ? static_cast<const char*>(memmem(open + 3, size_t(end - open - 3), "\"\"\"", 3)) : nullptr;
    if (!close) {
        log_print(LOGLEVEL_Warning, LOGCATEGORY_Script, "unable to extract script docs markup");
        return false;
    }
    return close == open + 3 || string_copy_cstrn(markup, open + 3, u64(close - open - 3));
}

bool python_docs_markup(const string_t& path, string_t& markup) {
    string_clear(markup);
    textfile_t file;
    textfile_init(file);
    const bool loaded = textfile_load(file, path);
    const bool found = loaded && python_docs_markup_text(textfile_string(file), markup);
    textfile_term(file);
    return found;
}

} // namespace qm
