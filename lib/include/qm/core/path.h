#pragma once
// File paths and folders, always with "/" as the separator.
// filepath_t holds a path in normal form split into five texts (path, folder, name, stem, ext);
// folder_t holds one folder path in normal form without a trailing separator (the root stays "/",
// empty means no folder). Both own their texts; a zero-initialised record must still be given its
// _init. A record belongs to one thread at a time.
//
// Normal form: repeated separators collapse to one, "." elements are removed, an element followed
// by ".." is removed with it, ".." directly after the root is dropped, a trailing separator stays
// and a path that becomes empty reads ".". Only "/" takes part; afterwards every backslash becomes
// "/" (so "a\..\b" reads "a/../b", unresolved).
// Joining: a second part that begins with "/" replaces the first; otherwise a "/" is inserted when
// the first part is not empty and does not end with one.

#include "qm/core/base.h"

#include <cstdarg>

namespace qm {

struct filepath_t {
    string_t path;   // the full path in normal form
    string_t folder; // the parent in folder form ("" for a bare name, "/" for the root)
    string_t name;   // the last element
    string_t stem;   // the name without its extension
    string_t ext;    // the extension with its dot; "" when there is none
};

struct folder_t {
    string_t path;
};

// Well-known folders for folder_set_special.
enum FolderKind : u32 {
    FOLDERKIND_Home = 0,               // $SNAP_USER_COMMON when set, else $HOME
    FOLDERKIND_Executable = 1,         // the folder of the running executable
    FOLDERKIND_Temp = 2,               // $TMPDIR when set and not empty, else /tmp
    FOLDERKIND_Current = 3,            // the process's working folder
    FOLDERKIND_AppData = 4,            // $XDG_DATA_HOME, else $HOME/.local/share
    FOLDERKIND_ApplicationSupport = 5, // the same folder as FOLDERKIND_AppData
    FOLDERKIND_Bundle = 6,             // the installation prefix (parent of the executable's folder)
    FOLDERKIND_BundleResources = 7,    // <prefix>/share/orvanta6, else the source tree's resources
    FOLDERKIND_Applications = 8,       // /usr/share/applications
    FOLDERKIND_UserApplications = 9,   // the applications folder inside FOLDERKIND_AppData
};

// ---- file paths: life cycle ----

void filepath_init(filepath_t& obj);
void filepath_term(filepath_t& obj);
// All five parts empty.
void filepath_clear(filepath_t& obj);
void filepath_copy(filepath_t& dst, const filepath_t& src);

// ---- file paths: setters ----
// An empty text, or one whose normal form ends with a separator, leaves all five parts empty.

void filepath_set(filepath_t& obj, const char* text);
void filepath_set(filepath_t& obj, const string_t& text);
// The folder joined with the name, then as filepath_set.
void filepath_join(filepath_t& obj, const char* folder, const char* name);
void filepath_join(filepath_t& obj, const string_t& folder, const string_t& name);
void filepath_join(filepath_t& obj, const folder_t& folder, const char* name);
void filepath_join(filepath_t& obj, const folder_t& folder, const string_t& name);
void filepath_format(filepath_t& obj, const char* format, ...) __attribute__((format(printf, 2, 3)));
void filepath_vformat(filepath_t& obj, const char* format, va_list args);
void filepath_join_format(filepath_t& obj, const char* folder, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void filepath_join_format(filepath_t& obj, const folder_t& folder, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void filepath_join_vformat(filepath_t& obj, const char* folder, const char* format, va_list args);
void filepath_join_vformat(filepath_t& obj, const folder_t& folder, const char* format, va_list args);

// Joins a name that comes from outside the program (a camera's file name, a name sent by a peer or
// an API client, barcode text) to a folder so that the result stays inside it: the name is made
// safe with filename_sanitize first, then the joined path is checked to be a direct child of the
// folder. An empty name, or one that still leaves the folder, is refused: logged at Error, the path
// cleared and false returned.
bool filepath_join_outside_name(filepath_t& obj, const folder_t& folder, const string_t& name);
// Replaces every "/", "\", control character (below 0x20, and 0x7F) and every ".." pair of an
// outside name by "_", so that the name is one path element that cannot climb out of its folder.
void filename_sanitize(string_t& name);

// The running executable's path (from /proc/self/exe); empty when it cannot be read.
void filepath_executable(filepath_t& obj);
// A fresh temporary sibling of a target: "<target>.<36-character UUID>.tmp". A target whose name is
// too long for the file system with the added 41 bytes has its name cut (at the start of a UTF-8
// character) so that the sibling's name fits.
void filepath_temp(filepath_t& obj, const string_t& target);
// Replaces the stem, keeping the folder part and the extension.
void filepath_set_name(filepath_t& obj, const char* stem);
// Replaces the extension ("png" and ".png" both give ".png"; "" removes it). An empty path stays
// empty.
void filepath_set_ext(filepath_t& obj, const char* ext);

// ---- file paths: accessors ----

inline const char* filepath_cstr(const filepath_t& obj) {
    return obj.path.cstr ? obj.path.cstr : "";
}
inline const string_t& filepath_string(const filepath_t& obj) {
    return obj.path;
}
inline const string_t& filepath_folder(const filepath_t& obj) {
    return obj.folder;
}
inline const string_t& filepath_name(const filepath_t& obj) {
    return obj.name;
}
inline const string_t& filepath_stem(const filepath_t& obj) {
    return obj.stem;
}
inline const string_t& filepath_ext(const filepath_t& obj) {
    return obj.ext;
}

// ---- folders ----

void folder_init(folder_t& obj);
void folder_term(folder_t& obj);
void folder_clear(folder_t& obj);
void folder_copy(folder_t& dst, const folder_t& src);
inline bool folder_not_empty(const folder_t& obj) {
    return obj.path.length != 0;
}
inline const char* folder_cstr(const folder_t& obj) {
    return obj.path.cstr ? obj.path.cstr : "";
}
inline const string_t& folder_string(const folder_t& obj) {
    return obj.path;
}

// Normal form without a trailing separator ("a/b/" and "a/b" give a/b, "" and "." give empty).
void folder_set(folder_t& obj, const char* text);
void folder_set(folder_t& obj, const string_t& text);
// The folder joined with a relative text, in folder form (a result of "." becomes empty).
void folder_append(folder_t& obj, const char* relative);
void folder_append(folder_t& obj, const string_t& relative);
// folder_set of base, then folder_append of relative.
void folder_set_joined(folder_t& obj, const char* base, const char* relative);
void folder_set_joined(folder_t& obj, const string_t& base, const string_t& relative);
// A well-known folder; an unset environment variable gives the empty folder, a kind above 9 leaves
// the folder unchanged.
void folder_set_special(folder_t& obj, FolderKind kind);

// ---- scope holders: initialised on entry, ended when the scope is left ----

class FilepathScope : public filepath_t {
public:
    FilepathScope() { filepath_init(*this); }
    ~FilepathScope() { filepath_term(*this); }
    FilepathScope(const FilepathScope&) = delete;
    FilepathScope& operator=(const FilepathScope&) = delete;
};

class FolderScope : public folder_t {
public:
    FolderScope() { folder_init(*this); }
    ~FolderScope() { folder_term(*this); }
    FolderScope(const FolderScope&) = delete;
    FolderScope& operator=(const FolderScope&) = delete;
};

} // namespace qm
