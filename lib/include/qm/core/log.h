#pragma once
// Logging: one call, log_printf, with a level bit and a category. Every line starts with
// "[hh:mm:ss.mmm category    level:thread] " (local time, names right-aligned in 8 characters,
// the writing thread's number) and ends with a line feed. Each line goes to standard output, to
// the log file (once context_setup has opened it) and, with its terminating zero, as one entry into
// the log channel, whose single reader is the log panel.
// - Any thread may log. A line logged while the thread is already inside the log (for example by
//   an assertion raised while writing) is dropped; standard output still gets the assertion.
// - Lines reach standard output, the file and the channel in the same order. The channel gets each
//   line at once. Info and the quieter levels are queued for the log's writer thread, so they cost
//   their thread a copy: it writes them to standard output and the file soon after (within a few
//   milliseconds) and flushes the file after each batch. Error and Warning lines are written by
//   their own thread, after every line queued before them, and flushed to the file at once. Every
//   queued line is written by log_flush, when the runtime ends, when the process exits and, through
//   log_crash_flush, when it crashes; a forked process writes its own lines at once.
// - A program's own text on standard output goes through console_write, console_printf or a
//   ConsoleScope: it follows every line logged before it, and no log line lands inside it.
// - While the runtime is not running, every line is written at once (Info lines then reach the file
//   at most once a minute; the other levels never cause a flush).

#include "qm/core/base.h"

#include <cstdarg>

namespace qm {

struct channel_t;
struct tls_t;

enum LogLevel : u32 {
    LOGLEVEL_Info = 1,
    LOGLEVEL_Perf = 2,
    LOGLEVEL_Debug = 4,
    LOGLEVEL_Error = 8,
    LOGLEVEL_Trace = 16,
    LOGLEVEL_Warning = 32,
    LOGLEVEL_Verbose = 64,
};

enum LogCategory : u32 {
    LOGCATEGORY_App = 0,
    LOGCATEGORY_Camera = 1,
    LOGCATEGORY_Database = 2,
    LOGCATEGORY_Example = 3,
    LOGCATEGORY_Font = 4,
    LOGCATEGORY_General = 5,
    LOGCATEGORY_Graphics = 6,
    LOGCATEGORY_Image = 7,
    LOGCATEGORY_Message = 8,
    LOGCATEGORY_Network = 9,
    LOGCATEGORY_Script = 10,
    LOGCATEGORY_Test = 11,
    LOGCATEGORY_DB = 12,
    LOGCATEGORY_File = 13,
    LOGCATEGORY_Count = 14,
};

// The default mask of every category: Info, Error and Warning.
constexpr u8 LOGMASK_Default = LOGLEVEL_Info | LOGLEVEL_Error | LOGLEVEL_Warning;

// The history file is deleted at start when larger than this; the previous run's log is appended
// to it only when smaller than this.
constexpr u64 LOG_HISTORY_LIMIT = 8388608;

// ---- writing lines ----

void log_printf(u32 level, u32 category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_vprintf(u32 level, u32 category, const char* format, va_list args);
// The same for a ready text.
void log_print(u32 level, u32 category, const char* text);
void log_print_string(u32 level, u32 category, const string_t& text);

// Whether any bit of level is on in the category's mask (one byte test, no lock).
bool log_is_enabled(u32 level, u32 category);
// Sets (on) or clears the level bits in the category's mask. Masks return to the default when the
// runtime starts again.
void log_set_level(u32 level, u32 category, bool on);
// Writes out the queued lines and flushes the log file (and standard output).
void log_flush();
// While held, the writer thread leaves the queued lines alone: they reach the file only through
// log_flush, an Error or Warning line, or the end of the hold. For tests of who writes the log out.
void log_hold_writer(bool held);
// Whether the writer thread sleeps until the next queued line wakes it. For tests of its wake-up.
bool log_writer_asleep();
// For a crash handler: writes the queued lines to the console and the log file with plain writes,
// after a batch another thread is writing out (waiting at most 200 ms for it). Nothing when the
// crash happened inside the log.
void log_crash_flush();
// Writes the text to standard output, after the lines logged before it, and flushes it.
void console_write(const string_t& text);
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Standard output for a program's own text written in several calls (printf, std::cout): while
// the scope lives on a thread, the lines logged before it have been written out and the log writes
// nothing to the console (a line logged meanwhile, on any thread, follows the text); at its end
// standard output is flushed. Scopes on one thread may nest; inside the log it only flushes.
class ConsoleScope {
public:
    ConsoleScope();
    ~ConsoleScope();
    ConsoleScope(const ConsoleScope&) = delete;
    ConsoleScope& operator=(const ConsoleScope&) = delete;

private:
    bool m_held = false;
};

// Formats the line prefix for the current local time into out (at least 64 bytes); returns its
// length.
u64 log_format_prefix(char* out, u64 capacity, u32 level, u32 category, u32 thread);

// ---- the log channel ----

// The channel that receives every line (its bytes, line feed and terminating zero) while a reader
// is attached; lines are dropped while none is, and when its ring is full.
channel_t& log_channel();
// Makes the calling thread the log channel's reader, and stops that.
void log_attach_reader();
void log_detach_reader();

// ---- used by the core context only ----

// Rolls the history and opens the log file (truncating it): a history file larger than
// LOG_HISTORY_LIMIT is deleted; the previous log, when smaller than LOG_HISTORY_LIMIT, is appended
// to the history. The new file starts with a UTF-8 byte order mark; then "log file opened: %s" is
// logged. False (nothing logged about it) when the file cannot be opened; the log then writes to
// standard output and the channel only.
bool log_open_file(const string_t& log_path, const string_t& history_path);
// Sets up the log (default masks, closed file, the channel) at the runtime's first start, and ends
// it (channel, file) at its last end.
void log_init();
void log_term();
// The log state of one thread record (its line buffer).
void log_tls_init(tls_t& tls);
void log_tls_term(tls_t& tls);

} // namespace qm
