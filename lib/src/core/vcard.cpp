// vCard text read into properties. Folded lines (a line break followed by one space or tab) are
// joined wherever they occur; parameters after a property name are skipped.
#include "qm/core/vcard.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include <algorithm>
#include <string>

namespace qm {

namespace {

constexpr int END_OF_TEXT = -1;

// A read position in the text that steps over folded line breaks.
struct cursor_t {
    const char* text;
    u64 length;
    u64 pos;
};

// Steps over every folded line break at the position: CR LF or LF, then one space or tab.
void skip_folds(cursor_t& c) {
    for (;;) {
        u64 p = c.pos;
        if (p + 1 < c.length && c.text[p] == '\r' && c.text[p + 1] == '\n')
            p += 2;
        else if (p < c.length && c.text[p] == '\n')
            p += 1;
        else
            return;
        if (p >= c.length || (c.text[p] != ' ' && c.text[p] != '\t')) return;
        c.pos = p + 1;
    }
}

int peek(cursor_t& c) {
    skip_folds(c);
    return c.pos < c.length ? int(u8(c.text[c.pos])) : END_OF_TEXT;
}

bool at_line_break(cursor_t& c) {
    skip_folds(c);
    if (c.pos < c.length && c.text[c.pos] == '\n') return true;
    return c.pos + 1 < c.length && c.text[c.pos] == '\r' && c.text[c.pos + 1] == '\n';
}

bool take_line_break(cursor_t& c) {
    if (!at_line_break(c)) return false;
    c.pos += c.text[c.pos] == '\r' ? 2 : 1;
    return true;
}

// The word, byte for byte (folded breaks may stand between its letters).
bool take_word(cursor_t& c, const char* word) {
    for (const char* w = word; *w; ++w) {
        if (peek(c) != int(u8(*w))) return false;
        c.pos++;
    }
    return true;
}

bool is_name_char(int ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
}

bool append_property(vcard_t& obj, const std::string& name, const std::string& value) {
    string_t name_view, value_view;
    string_init_cstrn(name_view, name.c_str(), name.size());
    string_init_cstrn(value_view, value.c_str(), value.size());
    const bool ok = stringarray_append(obj.names, name_view) && stringarray_append(obj.values, value_view);
    string_term(name_view);
    string_term(value_view);
    return ok;
}

// The properties between the begin and end lines; false at the first fault (the caller empties
// the record).
bool parse_card(vcard_t& obj, cursor_t& c) {
    if (!take_word(c, "BEGIN") || !take_word(c, ":") || !take_word(c, "VCARD") || !take_line_break(c))
        return false;
    std::string name, value;
    for (;;) {
        const u64 line_start = c.pos;
        name.clear();
        for (int ch = peek(c); is_name_char(ch); ch = peek(c)) {
            name.push_back(char(ch));
            c.pos++;
        }
        if (name.empty()) break;
        if (name == "END") {
            c.pos = line_start;
            break;
        }
        // Parameters (";TYPE=WORK") are skipped up to the colon, across line breaks.
        for (int ch = peek(c); ch != ':'; ch = peek(c)) {
            if (ch == END_OF_TEXT) return false;
            c.pos++;
        }
        c.pos++;
        value.clear();
        while (!at_line_break(c)) {
            const int ch = peek(c);
            if (ch == END_OF_TEXT) return false;
            value.push_back(char(ch));
            c.pos++;
        }
        take_line_break(c);
        if (!value.empty() && !append_property(obj, name, value)) return false;
    }
    return take_word(c, "END") && take_word(c, ":") && take_word(c, "VCARD");
}

} // namespace

void vcard_init(vcard_t& obj) {
    stringarray_init(obj.names);
    stringarray_init(obj.values);
}

void vcard_term(vcard_t& obj) {
    stringarray_term(obj.names);
    stringarray_term(obj.values);
}

bool vcard_copy(vcard_t& dst, const vcard_t& src) {
    if (stringarray_copy(dst.names, src.names) && stringarray_copy(dst.values, src.values)) return true;
    stringarray_clear(dst.names);
    stringarray_clear(dst.values);
    return false;
}

bool vcard_parse(vcard_t& obj, const string_t& text) {
    stringarray_clear(obj.names);
    stringarray_clear(obj.values);
    cursor_t c{string_cstr(text), string_length(text), 0};
    if (parse_card(obj, c)) return true;
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "failed to read vCard text at byte %llu of %llu",
               (unsigned long long)c.pos, (unsigned long long)c.length);
    stringarray_clear(obj.names);
    stringarray_clear(obj.values);
    return false;
}

const string_t& vcard_find(const vcard_t& obj, const string_t& name) {
    QM_ASSERT_AS(stringarray_size(obj.names) == stringarray_size(obj.values),
                 "stringarray_size(obj.names) == stringarray_size(obj.values)");
    const u64 count = std::min(stringarray_size(obj.names), stringarray_size(obj.values));
    for (u64 i = 0; i < count; ++i)
        if (string_eq_nocase(stringarray_get(obj.names, i), name)) return stringarray_get(obj.values, i);
    return empty_string();
}

} // namespace qm
