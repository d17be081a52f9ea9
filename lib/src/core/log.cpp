// Logging: line prefix, per-category level masks, standard output.
#include "qm/core/log.h"

#include "qm/core/context.h"
#include "qm/core/memory.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace qm {

namespace {

std::atomic<u8> g_masks[LOGCATEGORY_Count];
std::mutex g_log_lock;

const char* const k_category_names[LOGCATEGORY_Count] = {
    "App", "Camera", "Database", "Example", "Font", "General", "Graphics",
    "Image", "Message", "Network", "Script", "Test", "DB", "File"};

const char* level_name(u32 level) {
    switch (level) {
    case LOGLEVEL_Info: return "Info";
    case LOGLEVEL_Perf: return "Perf";
    case LOGLEVEL_Debug: return "Debug";
    case LOGLEVEL_Error: return "Error";
    case LOGLEVEL_Trace: return "Trace";
    case LOGLEVEL_Warning: return "Warning";
    case LOGLEVEL_Verbose: return "Verbose";
    default: return "";
    }
}

const char* category_name(u32 category) { return category < LOGCATEGORY_Count ? k_category_names[category] : ""; }

void write_line(const char* line, u64 length) {
    std::fwrite(line, 1, length, stdout);
    std::fflush(stdout);
    memory_stat_add(MEMSTAT_LogLines, 1);
    memory_stat_add(MEMSTAT_LogBytes, length + 1);
}

// Builds and writes one line; the thread's re-entry flag is held by the caller.
void log_emit(u32 level, u32 category, const char* format, va_list args, const char* ready, u64 ready_length) {
    char stack_line[2048];
    char* line = stack_line;
    u64 capacity = sizeof(stack_line);
    u32 thread = thread_id();
    u64 prefix = log_format_prefix(line, capacity, level, category, thread);
    u64 body = 0;
    if (ready) {
        body = ready_length;
    } else {
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(line + prefix, capacity - prefix, format, copy);
        va_end(copy);
        body = n > 0 ? u64(n) : 0;
    }
    u64 total = prefix + body + 1;
    char* heap = nullptr;
    if (total + 1 > capacity) {
        heap = static_cast<char*>(std::malloc(total + 1));
        if (!heap) return;
        std::memcpy(heap, line, prefix);
        line = heap;
        capacity = total + 1;
    }
    if (ready) {
        std::memcpy(line + prefix, ready, body);
    } else if (heap) {
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line + prefix, capacity - prefix, format, copy);
        va_end(copy);
    }
    line[prefix + body] = '\n';
    line[prefix + body + 1] = 0;
    write_line(line, total);
    std::free(heap);
}

void log_dispatch(u32 level, u32 category, const char* format, va_list args, const char* ready, u64 length) {
    if (!log_is_enabled(level, category)) return;
    if (!context_is_running()) {
        log_emit(level, category, format, args, ready, length);
        return;
    }
    tls_t& tls = get_tls();
    if (tls.log_reentry) return;
    tls.log_reentry = 1;
    log_emit(level, category, format, args, ready, length);
    tls.log_reentry = 0;
}

struct masks_init_t {
    masks_init_t() {
        for (auto& m : g_masks) m.store(LOGMASK_Default);
    }
} g_masks_init;

} // namespace

u64 log_format_prefix(char* out, u64 capacity, u32 level, u32 category, u32 thread) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    int n = std::snprintf(out, capacity, "[%02d:%02d:%02d.%03d %8.8s %8.8s:%3u] ", local.tm_hour, local.tm_min,
                          local.tm_sec, int(ts.tv_nsec / 1000000), category_name(category), level_name(level), thread);
    return n > 0 ? (u64(n) < capacity ? u64(n) : capacity - 1) : 0;
}

void log_printf(u32 level, u32 category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_dispatch(level, category, format, args, nullptr, 0);
    va_end(args);
}

void log_vprintf(u32 level, u32 category, const char* format, va_list args) {
    log_dispatch(level, category, format, args, nullptr, 0);
}

void log_print(u32 level, u32 category, const char* text) {
    va_list none{};
    log_dispatch(level, category, nullptr, none, text ? text : "", text ? std::strlen(text) : 0);
}

void log_print_string(u32 level, u32 category, const string_t& text) {
    va_list none{};
    const char* cstr = text.cstr ? text.cstr : "";
    log_dispatch(level, category, nullptr, none, cstr, text.cstr ? text.length : 0);
}

bool log_is_enabled(u32 level, u32 category) {
    if (category >= LOGCATEGORY_Count) return false;
    return (g_masks[category].load(std::memory_order_relaxed) & level) != 0;
}

void log_set_level(u32 level, u32 category, bool on) {
    if (category >= LOGCATEGORY_Count) return;
    if (on)
        g_masks[category].fetch_or(u8(level));
    else
        g_masks[category].fetch_and(u8(~level));
}

void log_flush() {
    std::lock_guard<std::mutex> lock(g_log_lock);
    std::fflush(stdout);
}

void console_write(const string_t& text) {
    if (text.cstr) std::fwrite(text.cstr, 1, text.length, stdout);
    std::fflush(stdout);
}

void log_init() {
    for (auto& m : g_masks) m.store(LOGMASK_Default);
}

void log_term() { std::fflush(stdout); }

} // namespace qm
