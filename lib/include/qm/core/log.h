#pragma once
// Logging: one call, log_printf, with a level bit and a category. Every line starts with
// "[hh:mm:ss.mmm category    level:thread] " and ends with a line feed. Any thread may log; a
// line logged while the thread is already inside the log is dropped.

#include "qm/core/base.h"

#include <cstdarg>

namespace qm {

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

void log_printf(u32 level, u32 category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_vprintf(u32 level, u32 category, const char* format, va_list args);
void log_print(u32 level, u32 category, const char* text);
void log_print_string(u32 level, u32 category, const string_t& text);

// Whether any bit of level is on in the category's mask.
bool log_is_enabled(u32 level, u32 category);
// Sets (on) or clears the level bits in the category's mask.
void log_set_level(u32 level, u32 category, bool on);
// Flushes the log file.
void log_flush();
// Writes the text to standard output and flushes it.
void console_write(const string_t& text);

// Formats the line prefix for the current local time into out (at least 64 bytes); returns its
// length.
u64 log_format_prefix(char* out, u64 capacity, u32 level, u32 category, u32 thread);

// Context start and end only.
void log_init();
void log_term();

} // namespace qm
