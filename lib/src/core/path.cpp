// File paths: the normal form, the join rule and the five parts of a path.
#include "qm/core/path.h"

#include "path_internal.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace qm {

// ---- lexical rules ----

std::string path_normalize(std::string_view text) {
    // Both facts are noted before splitting, because the empty elements around separators are
    // dropped. "/a//b/../c/" leaves the elements a and c and comes out as "/a/c/".
    const bool absolute = !text.empty() && text.front() == '/';
    const bool trailing = !text.empty() && text.back() == '/';
    std::vector<std::string_view> elements;
    size_t pos = 0;
    // pos may equal the size, after a final separator or for empty text; that gives one empty
    // element, which is skipped, and pos then passes the size and ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view element = text.substr(pos, end - pos);
        pos = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            // Only a real element can be cancelled. In a relative path a leading ".." has nothing
            // to cancel and is kept, so "a/../../b" becomes "../b" and "../../a" stays as it is.
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
                continue;
            }
            if (absolute) continue; // ".." directly after the root
        }
        elements.push_back(element);
    }
    std::string out;
    out.reserve(text.size() + 1);
    if (absolute) out.push_back('/');
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) out.push_back('/');
        out.append(elements[i]);
    }
    // Without the check for elements the root "/" would come out as "//".
    if (trailing && !elements.empty()) out.push_back('/');
    // Reached for empty text and for relative paths that cancel out, such as "a/..". Callers that
    // want empty text to stay empty must test for it before calling.
    if (out.empty()) out.push_back('.');
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string path_join(std::string_view first, std::string_view second) {
    // A rooted second path replaces the first one entirely.
    if (!second.empty() && second.front() == '/') return std::string(second);
    std::string out(first);
    // An empty first path gets no separator, since that would turn the relative "a" into the
    // rooted "/a".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(second);
    return out;
}

std::string path_folder_form(std::string normal) {
    // The current folder becomes empty text, so a name joined to it stays bare. The size test
    // below keeps the root: "/a/" becomes "/a", but "/" stays "/".
    if (normal == ".") return std::string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

namespace {

void set_text(string_t& dst, std::string_view text) {
    string_copy_cstrn(dst, text.data(), text.size());
}

// Splits a normal path into the five parts; a path ending with a separator leaves them empty.
// With keep_folder the folder part is not touched.
void filepath_assign(filepath_t& obj, const std::string& normal, bool keep_folder) {
    if (normal.empty() || normal.back() == '/') {
        if (keep_folder) {
            string_clear(obj.path);
            string_clear(obj.name);
            string_clear(obj.stem);
            string_clear(obj.ext);
        } else {
            filepath_clear(obj);
        }
        return;
    }
    const size_t slash = normal.rfind('/');
    const std::string_view all(normal);
    const std::string_view name = slash == std::string::npos ? all : all.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A dot at the start does not begin an extension, so ".profile" is all stem. The name ".."
    // needs its own test because its last dot is at 1. "a.tar.gz" splits into "a.tar" and ".gz",
    // the extension keeping its dot.
    if (name == "." || name == ".." || dot == 0) dot = std::string_view::npos;
    set_text(obj.path, all);
    if (!keep_folder) {
        if (slash == std::string::npos) {
            string_clear(obj.folder);
        } else {
            // A file directly under the root keeps "/" as its folder: "/a" gives "/", while "/x/a"
            // gives "/x".
            set_text(obj.folder, slash == 0 ? all.substr(0, 1) : all.substr(0, slash));
        }
    }
    set_text(obj.name, name);
    set_text(obj.stem, dot == std::string_view::npos ? name : name.substr(0, dot));
    set_text(obj.ext, dot == std::string_view::npos ? std::string_view() : name.substr(dot));
}

void filepath_set_view(filepath_t& obj, std::string_view text) {
    if (text.empty()) {
        filepath_clear(obj);
        return;
    }
    // The normal form is a separate string, finished before any field is written, so text may be a
    // view of one of obj's own parts.
    filepath_assign(obj, path_normalize(text), false);
}

// The normal form of a folder text; the empty text stays empty so that a bare name stays bare.
std::string folder_normal(std::string_view folder) {
    return folder.empty() ? std::string() : path_normalize(folder);
}

void filepath_join_view(filepath_t& obj, std::string_view folder, std::string_view name) {
    // An empty folder stays empty and a rooted name drops the folder. With folder "a" and an empty
    // name the join is "a/", which ends with a separator, so all five parts end up empty.
    filepath_set_view(obj, path_join(folder_normal(folder), name));
}

std::string format_text(const char* format, va_list args) {
    // vsnprintf uses up the list it is given, so measuring and writing each work on their own
    // copy.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    // The measured length leaves out the terminating NUL, which the second call still writes: the
    // text "42" needs 3 bytes, and the resize below cuts it back to 2.
    std::string out(size_t(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    out.resize(size_t(n));
    return out;
}

} // namespace

// ---- life cycle ----

void filepath_init(filepath_t& obj) {
    string_init(obj.path);
    string_init(obj.folder);
    string_init(obj.name);
    string_init(obj.stem);
    string_init(obj.ext);
}

void filepath_term(filepath_t& obj) {
    string_term(obj.path);
    string_term(obj.folder);
    string_term(obj.name);
    string_term(obj.stem);
    string_term(obj.ext);
}

void filepath_clear(filepath_t& obj) {
    string_clear(obj.path);
    string_clear(obj.folder);
    string_clear(obj.name);
    string_clear(obj.stem);
    string_clear(obj.ext);
}

void filepath_copy(filepath_t& dst, const filepath_t& src) {
    if (&dst == &src) return;
    string_copy(dst.path, src.path);
    string_copy(dst.folder, src.folder);
    string_copy(dst.name, src.name);
    string_copy(dst.stem, src.stem);
    string_copy(dst.ext, src.ext);
}

// ---- setters ----

void filepath_set(filepath_t& obj, const char* text) {
    filepath_set_view(obj, text ? text : "");
}

void filepath_set(filepath_t& obj, const string_t& text) {
    filepath_set_view(obj, path_view(text));
}

void filepath_join(filepath_t& obj, const char* folder, const char* name) {
    filepath_join_view(obj, folder ? folder : "", name ? name : "");
}

void filepath_join(filepath_t& obj, const string_t& folder, const string_t& name) {
    filepath_join_view(obj, path_view(folder), path_view(name));
}

void filepath_join(filepath_t& obj, const folder_t& folder, const char* name) {
    filepath_join_view(obj, path_view(folder.path), name ? name : "");
}

void filepath_join(filepath_t& obj, const folder_t& folder, const string_t& name) {
    filepath_join_view(obj, path_view(folder.path), path_view(name));
}

void filepath_vformat(filepath_t& obj, const char* format, va_list args) {
    QM_ASSERT(format != nullptr);
    if (!format) return;
    filepath_set_view(obj, format_text(format, args));
}

void filepath_format(filepath_t& obj, const char* format, ...) {
    va_list args;
    va_start(args, format);
    filepath_vformat(obj, format, args);
    va_end(args);
}

void filepath_join_vformat(filepath_t& obj, const char* folder, const char* format, va_list args) {
    QM_ASSERT(format != nullptr);
    if (!format) return;
    filepath_join_view(obj, folder ? folder : "", format_text(format, args));
}

void filepath_join_vformat(filepath_t& obj, const folder_t& folder, const char* format, va_list args) {
    QM_ASSERT(format != nullptr);
    if (!format) return;
    filepath_join_view(obj, path_view(folder.path), format_text(format, args));
}

void filepath_join_format(filepath_t& obj, const char* folder, const char* format, ...) {
    va_list args;
    va_start(args, format);
    filepath_join_vformat(obj, folder, format, args);
    va_end(args);
}

void filepath_join_format(filepath_t& obj, const folder_t& folder, const char* format, ...) {
    va_list args;
    va_start(args, format);
    filepath_join_vformat(obj, folder, format, args);
    va_end(args);
}

void filename_sanitize(string_t& name) {
    std::string text(path_view(name));
    bool changed = false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for control
        // characters below 0x20.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Dots are replaced in pairs and a single one stays: "a...b" becomes "a__.b". The name "."
        // passes unchanged, so filepath_join_outside_name tests for it.
        const bool dots = c == '.' && i + 1 < text.size() && text[i + 1] == '.';
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || dots) {
            text[i] = '_';
            if (dots) text[i + 1] = '_';
            changed = true;
        }
    }
    if (changed) set_text(name, text);
}

bool filepath_join_outside_name(filepath_t& obj, const folder_t& folder, const string_t& name) {
    // Works on a copy, so the caller's name is unchanged and the log shows it as given.
    String safe(name);
    filename_sanitize(safe);
    const std::string_view folder_text = path_view(folder.path);
    const std::string_view safe_text = path_view(safe);
    std::string expected;
    if (!folder_text.empty()) {
        expected.assign(folder_text);
        if (expected.back() != '/') expected.push_back('/');
    }
    expected.append(safe_text);
    const std::string joined = path_normalize(path_join(folder_text, safe_text));
    // expected is the plain concatenation, so it equals joined only if normalizing removed or
    // resolved nothing. Two cases would still match and are tested apart: an empty name in folder
    // "a" gives "a/" on both sides, and "." with an empty folder gives "." on both.
    if (safe_text.empty() || safe_text == "." || joined != expected) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "refused file name that leaves its folder: %s : %s",
                   string_cstr(folder.path), string_cstr(name));
        filepath_clear(obj);
        return false;
    }
    filepath_assign(obj, joined, false);
    return true;
}

void filepath_executable(filepath_t& obj) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            filepath_clear(obj);
            return;
        }
        // readlink adds no NUL and cuts a long target silently. A completely filled buffer may
        // therefore hold a cut path, and the call is repeated with twice the space.
        if (size_t(n) < buffer.size()) {
            buffer.resize(size_t(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    filepath_set_view(obj, buffer);
}

void filepath_temp(filepath_t& obj, const string_t& target) {
    String uuid;
    if (string_is_empty(target) || !string_set_uuid(uuid)) {
        filepath_clear(obj);
        return;
    }
    std::string text(path_view(target));
    // A name too long for the file system with the added text is cut (at a character's start) so
    // that the temporary file can be made; it keeps the form "<name>.<uuid>.tmp".
    const size_t added = 1 + string_length(uuid) + 4;
    // NAME_MAX limits a single path element, so only the part after the last separator is measured
    // and cut.
    const size_t slash = text.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (text.size() - start + added > NAME_MAX) {
        size_t keep = NAME_MAX > added ? NAME_MAX - added : 0;
        // Steps back while the first byte to be cut is a UTF-8 continuation byte. If a two-byte
        // character sits at 213 and 214 and keep is 214, keep drops to 213 and the whole character
        // goes.
        while (keep > 0 && (u8(text[start + keep]) & 0xC0) == 0x80)
            --keep;
        text.resize(start + std::max<size_t>(keep, 1));
    }
    text.push_back('.');
    text.append(path_view(uuid));
    text.append(".tmp");
    filepath_set_view(obj, text);
}

void filepath_set_name(filepath_t& obj, const char* stem) {
    // The current extension is carried over: "a/b.txt" with stem "c" becomes "a/c.txt".
    std::string name(stem ? stem : "");
    name.append(path_view(obj.ext));
    filepath_assign(obj, path_normalize(path_join(folder_normal(path_view(obj.folder)), name)), true);
}

void filepath_set_ext(filepath_t& obj, const char* ext) {
    if (string_is_empty(obj.path)) return;
    std::string text(path_view(obj.path));
    // filepath_assign makes ext the tail of path, so cutting its length removes exactly the
    // extension. "a/b.tar.gz" with "zip" or ".zip" becomes "a/b.tar.zip"; with null or empty text
    // it becomes "a/b.tar", whose extension is then ".tar".
    text.resize(text.size() - string_length(obj.ext));
    if (ext && *ext) {
        if (*ext != '.') text.push_back('.');
        text.append(ext);
    }
    filepath_assign(obj, path_normalize(text), true);
}

} // namespace qm
