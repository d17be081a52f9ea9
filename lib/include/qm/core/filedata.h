#pragma once
// Whole-file loading and saving, text files, mapped files and the safe save.
//
// The safe save (FILEFLAG_SafeSave) writes a temporary sibling "<target>.<uuid>.tmp", syncs it,
// renames it over the target and syncs the folder, so that the target always holds either its old
// or its new complete content. Any failure leaves the target as it was, removes the temporary file
// and fails the save. A save without the flag writes the target directly and may leave it
// truncated when it fails. A file that this process has mapped is only ever replaced by a rename,
// never rewritten in place (a reader of the mapping would die of SIGBUS), so a direct save of such a
// file is made safely.
//
// textfile_t and filebuffer_t hold a loaded file with its modification time; they belong to one
// thread at a time. A filebuffer_t maps files above FILEBUFFER_MapThreshold bytes read-only instead
// of reading them; the mapping stays until the buffer is released, mapped again, saved or ended.

#include "qm/core/base.h"

namespace qm {

// Files larger than this are mapped rather than read (a file of exactly this size is read).
constexpr u64 FILEBUFFER_MapThreshold = 104857600;

struct filemapping_t;
struct filepath_t;

struct textfile_t {
    string_t text;     // released when cleared
    s64 timestamp = 0; // seconds since 1970; 0 when not loaded
};

// What tells one state of a file from another: its size and its modification time to the
// nanosecond (a file rewritten within the same second keeps its whole-second time).
struct filestamp_t {
    u64 size = 0;
    s64 mtime_ns = 0;
};

struct filebuffer_t {
    buffer_t buffer;                  // tag "fp ", released when cleared
    s64 timestamp = 0;                // of the file loaded or saved; 0 when empty
    filemapping_t* mapping = nullptr; // null when the content was read into memory
};

// ---- loading ----
// A missing file fails quietly (Verbose), a folder fails at Error. A zero-size file succeeds with an
// empty buffer or text. *timestamp (may be null) gets the file's modification time.

bool file_load_buffer(const string_t& path, buffer_t& buffer, s64* timestamp);
bool file_load_buffer(const char* path, buffer_t& buffer, s64* timestamp);
// The text ends at the first zero byte of the file (logged when the file holds one).
bool file_load_string(const string_t& path, string_t& text, s64* timestamp);
bool file_load_string(const char* path, string_t& text, s64* timestamp);

// ---- saving ----

// Writes the bytes into a fresh temporary sibling of `target` ("<target>.<uuid>.tmp", through the
// file hooks) and syncs it, for the caller to give it its name (filesys_move_exclusive) or delete it;
// the target is not touched. `temp` gets the temporary file's path. False (logged, nothing left,
// `temp` empty) on any failure.
bool file_save_temporary(const string_t& target, const void* data, u64 size, filepath_t& temp);
// The saver all others use; honours FILEFLAG_SafeSave, FILEFLAG_Text, FILEFLAG_Utf8Bom and
// FILEFLAG_CreateFolders.
bool file_save_bytes(const string_t& path, const void* data, u64 size, u32 flags);
bool file_save_bytes(const char* path, const void* data, u64 size, u32 flags);
bool file_save_buffer(const string_t& path, const buffer_t& buffer, u32 flags);
// Saves the text (without its zero byte) with FILEFLAG_Text and FILEFLAG_Utf8Bom always added.
bool file_save_string(const string_t& path, const string_t& text, u32 flags);
// One open-write-close of the target ("ab" with FILEFLAG_Append, else "wb"). The flags must not
// hold FILEFLAG_Read.
bool file_save_direct(const string_t& path, const void* data, u64 size, u32 flags);
bool file_save_direct(const char* path, const void* data, u64 size, u32 flags);
// Appends the whole source to the target (no byte order mark); true once the appended bytes and the
// target's folder are synced. A missing source fails; an empty source succeeds without touching the
// target.
bool file_append_file(const string_t& target, const string_t& source);

// ---- text files ----

void textfile_init(textfile_t& obj);
// Releases the text; timestamp 0.
void textfile_term(textfile_t& obj);
inline const string_t& textfile_string(const textfile_t& obj) {
    return obj.text;
}
// Clears the text, then loads the file into it with its timestamp.
bool textfile_load(textfile_t& obj, const string_t& path);
bool textfile_load(textfile_t& obj, const char* path);

// ---- file buffers ----

void filebuffer_init(filebuffer_t& obj);
// Releases the content and the buffer's block.
void filebuffer_term(filebuffer_t& obj);
// Drops the content: clears the buffer, unmaps, closes an owned descriptor; timestamp 0.
void filebuffer_release(filebuffer_t& obj);
inline const buffer_t& filebuffer_buffer(const filebuffer_t& obj) {
    return obj.buffer;
}
// Maps a file above FILEBUFFER_MapThreshold (the buffer then refers to the mapped bytes, which must
// not be written), otherwise reads it. A mapping that fails falls back to reading.
bool filebuffer_map(filebuffer_t& obj, const string_t& path);
bool filebuffer_map(filebuffer_t& obj, const char* path);
// The same through one open descriptor of the file; `stamp` (may be null) gets the state of the
// file that descriptor was opened on, taken before its content is read.
bool filebuffer_map(filebuffer_t& obj, const char* path, filestamp_t* stamp);
// The state of the file at the path; false when it is missing, unreadable or a folder.
bool filestamp_query(const char* path, filestamp_t& out);
// Drops the content, saves the buffer with file_save_bytes and, on success, shares the saved
// buffer's block as the new content with the new file's modification time. On failure the file
// buffer is empty.
bool filebuffer_save(filebuffer_t& obj, const string_t& path, const buffer_t& buffer, u32 flags);

// ---- scope holders ----

class TextfileScope : public textfile_t {
public:
    TextfileScope() { textfile_init(*this); }
    ~TextfileScope() { textfile_term(*this); }
    TextfileScope(const TextfileScope&) = delete;
    TextfileScope& operator=(const TextfileScope&) = delete;
};

class FilebufferScope : public filebuffer_t {
public:
    FilebufferScope() { filebuffer_init(*this); }
    ~FilebufferScope() { filebuffer_term(*this); }
    FilebufferScope(const FilebufferScope&) = delete;
    FilebufferScope& operator=(const FilebufferScope&) = delete;
};

} // namespace qm
