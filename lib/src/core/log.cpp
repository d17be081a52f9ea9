// Logging: per-category level masks, the line prefix, the per-thread line buffer, and the writing of
// each line to standard output, the log file and the log channel (through the writer thread for the
// quieter levels); the roll of the history file.
#include "qm/core/log.h"

#include "qm/core/channel.h"
#include "qm/core/context.h"
#include "qm/core/enums.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/logconsole.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/core/time.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace qm {

namespace {

constexpr u64 LOG_LINE_RESERVE = 2000;
// The most bytes of one line, its line feed included.
constexpr u64 LOG_LINE_MAX = 65536;
constexpr u32 LOGMASK_Flush = LOGLEVEL_Info | LOGLEVEL_Error | LOGLEVEL_Warning;

// How long the writer thread looks for new lines between its writes before it sleeps until woken:
// while lines keep coming, a line costs its writer no wake-up.
constexpr auto WRITER_POLL = std::chrono::milliseconds(2);
constexpr int WRITER_POLLS_BEFORE_SLEEP = 50;
// How long a crash waits for a write of lines in progress before it writes the waiting ones.
constexpr s64 CRASH_WAIT_NS = 200000000;

// Where the lines go. Info and the quieter levels are handed to the writer thread in `pending`;
// Error and Warning lines, and every line while no writer thread can run, are written by their own
// thread after the lines waiting before them.
enum class Writer : u8 {
    None,    // not started yet: the next queued line starts it
    Running, // lines are queued
    Absent,  // no thread (the runtime is not running, or a forked process): lines are written at once
};

struct logstate_t {
    std::mutex lock;       // the log lock: the queue, the channel and the statistics
    std::mutex io_lock;    // held while lines are written out (taken before the log lock)
    file_t file{};         // io_lock
    timer_t flush_timer{}; // io_lock
    channel_t channel{};
    std::string pending;          // lines not yet written out (log lock)
    std::string writing;          // the lines being written out (io_lock)
    std::condition_variable wake; // the writer thread waits on it (log lock)
    std::thread* thread = nullptr;
    Writer writer = Writer::Absent;
    bool writer_sleeping = false; // in its long sleep: a new line wakes it (log lock)
    bool writer_stop = false;
    bool writer_held = false; // log_hold_writer: the writer thread leaves the queue alone (log lock)
};

// Never destroyed: the writer thread may still wait on it while the process ends.
logstate_t& logstate() {
    static logstate_t* s = new logstate_t;
    return *s;
}

std::atomic<u8> g_masks[LOGCATEGORY_Count] = {
    LOGMASK_Default, LOGMASK_Default, LOGMASK_Default, LOGMASK_Default, LOGMASK_Default,
    LOGMASK_Default, LOGMASK_Default, LOGMASK_Default, LOGMASK_Default, LOGMASK_Default,
    LOGMASK_Default, LOGMASK_Default, LOGMASK_Default, LOGMASK_Default};

// Set while the lines go to standard error instead of standard output.
std::atomic<bool> g_to_stderr{false};

// Set while the thread holds the log lock or the io lock, so that an assertion raised there (which
// flushes the log) does not take a lock a second time.
thread_local bool t_holds_log_lock = false;
thread_local bool t_holds_io_lock = false;
// Set while the thread holds the io lock for its own text on the console (ConsoleScope): the log's
// own steps on that thread then use the lock it already holds.
thread_local bool t_holds_console = false;

// Holds a lock of the log and says so in the thread's flag. Taken = false: the thread holds the
// lock already.
class HeldLock {
public:
    HeldLock(std::mutex& mutex, bool& held, bool taken = true)
        : m_mutex(mutex), m_held(held), m_was_held(held), m_taken(taken) {
        if (m_taken) m_mutex.lock();
        m_held = true;
    }
    ~HeldLock() {
        m_held = m_was_held;
        if (m_taken) m_mutex.unlock();
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    std::mutex& m_mutex;
    bool& m_held;
    bool m_was_held;
    bool m_taken;
};

struct LogLock : HeldLock {
    LogLock() : HeldLock(logstate().lock, t_holds_log_lock) {}
};
struct IoLock : HeldLock {
    IoLock() : HeldLock(logstate().io_lock, t_holds_io_lock, !t_holds_console) {}
};

// The local time of the current second, recomputed only when the second changes.
struct prefixclock_t {
    time_t second = -1;
    tm local{};
};
thread_local prefixclock_t t_clock;

// Writes value in `digits` decimal digits, zero-padded.
char* put_digits(char* p, u32 value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = char('0' + value % 10);
        value /= 10;
    }
    return p + digits;
}

// Writes the name right-aligned in 8 columns, cut to 8 characters.
char* put_column(char* p, const string_t& name) {
    constexpr u64 width = 8;
    const u64 n = std::min<u64>(string_length(name), width);
    std::memset(p, ' ', width - n);
    std::memcpy(p + width - n, string_cstr(name), n);
    return p + width;
}

// Formats prefix, body and line feed into out (capacity bytes, zero included). Returns the length
// the whole line needs; the line is complete when that length is below capacity. A line longer than
// LOG_LINE_MAX bytes is cut at a character boundary and ends in "…": called again with a capacity
// above the first answer, the answer may be a little shorter.
u64 format_line(char* out, u64 capacity, const char* prefix, u64 prefix_length, const char* format,
                va_list args, const char* ready, u64 ready_length) {
    u64 body = 0;
    if (prefix_length < capacity) std::memcpy(out, prefix, prefix_length);
    // A line without conversions is its format: copied as it is, without the formatter.
    const char* text = ready;
    if (!text && std::strchr(format, '%') == nullptr) {
        text = format;
        ready_length = std::strlen(format);
    }
    if (text) {
        body = ready_length;
        if (prefix_length + 1 < capacity)
            std::memcpy(out + prefix_length, text, std::min(body, capacity - prefix_length - 1));
    } else if (prefix_length < capacity) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(out + prefix_length, capacity - prefix_length, format, copy);
        va_end(copy);
        body = n > 0 ? u64(n) : 0;
    }
    u64 total = prefix_length + body + 1;
    if (total > LOG_LINE_MAX) {
        total = LOG_LINE_MAX;
        if (total < capacity) {
            static const char ellipsis[] = "\xE2\x80\xA6";
            u64 cut = LOG_LINE_MAX - sizeof(ellipsis); // "…" and the line feed end the line
            while (cut > prefix_length && (u8(out[cut]) & 0xC0) == 0x80)
                --cut;
            std::memcpy(out + cut, ellipsis, sizeof(ellipsis) - 1);
            total = cut + sizeof(ellipsis);
        }
    }
    if (total < capacity) {
        out[total - 1] = '\n';
        out[total] = 0;
    }
    return total;
}

// Writes all the bytes to the descriptor with plain write calls (also in a signal handler).
void write_fd(int fd, const char* bytes, u64 length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        length -= u64(written);
    }
}

// Writes lines to standard output (or error) in one write call. With nothing waiting in the
// stream's buffer (every line is flushed) the lines go straight to the descriptor, without the
// stream's copy; otherwise through the stream, so the bytes already there keep their place first.
void console_line(std::FILE* console, const char* line, u64 length) {
    flockfile(console);
    if (__fpending(console) == 0) {
        write_fd(fileno(console), line, length);
    } else {
        fwrite_unlocked(line, 1, length, console);
        fflush_unlocked(console);
    }
    funlockfile(console);
}

std::FILE* console() {
    return g_to_stderr.load(std::memory_order_relaxed) ? stderr : stdout;
}

// Writes whole lines to the console and the log file (io lock held).
void write_out(logstate_t& s, const char* bytes, u64 length) {
    if (length == 0) return;
    console_line(console(), bytes, length);
    if (s.file.fp) std::fwrite(bytes, 1, length, s.file.fp);
}

// Hands the line to the log channel and counts it (log lock held).
void record(logstate_t& s, const char* line, u64 length) {
    if (s.channel.impl) channel_write(s.channel, 0, line, length + 1);
    memory_stat_add(MEMSTAT_LogLines, 1);
    memory_stat_add(MEMSTAT_LogBytes, length + 1);
}

// Writes out the lines waiting for the writer thread (io lock held). For the writer thread itself
// (`writer`), nothing while it is held: a hold can come while it waits for the io lock.
void write_waiting(logstate_t& s, bool writer = false) {
    {
        LogLock lock;
        if (writer && s.writer_held) return;
        s.writing.swap(s.pending);
    }
    write_out(s, s.writing.data(), s.writing.size());
    s.writing.clear();
}

// The writer thread: writes the queued lines out in the order they were queued, and flushes the
// file after each batch, so that what it has written survives a crash. While lines keep coming it
// looks for them every WRITER_POLL; after WRITER_POLLS_BEFORE_SLEEP quiet looks it sleeps until a
// line wakes it.
void writer_main() {
    pthread_setname_np(pthread_self(), "qm log");
    logstate_t& s = logstate();
    int quiet = 0;
    std::unique_lock<std::mutex> lock(s.lock);
    for (;;) {
        if (!s.pending.empty() && !s.writer_held) {
            quiet = 0;
            lock.unlock();
            {
                IoLock io;
                write_waiting(s, true);
                if (s.file.fp) std::fflush(s.file.fp);
            }
            lock.lock();
            continue;
        }
        if (s.writer_stop) return;
        if (quiet < WRITER_POLLS_BEFORE_SLEEP) {
            ++quiet;
            s.wake.wait_for(lock, WRITER_POLL);
        } else {
            // The thread that queues a line clears the flag as it wakes the writer; the writer may
            // then find nothing to do (an Error or Warning line or a flush wrote the line first,
            // or it is held), and it sleeps again only with the flag set, so that the next line
            // wakes it.
            while (!((!s.pending.empty() && !s.writer_held) || s.writer_stop)) {
                s.writer_sleeping = true;
                s.wake.wait(lock);
            }
            s.writer_sleeping = false;
        }
    }
}

// Every queued line is written before the process ends normally.
void write_waiting_at_exit() {
    logstate_t& s = logstate();
    if (t_holds_log_lock || t_holds_io_lock) return;
    IoLock io;
    write_waiting(s);
    std::fflush(console());
    if (s.file.fp) std::fflush(s.file.fp);
}

// Around a fork: no lock is held by another thread in the child, and the child, which has no writer
// thread, writes its own lines at once (the parent writes the lines queued before the fork). A
// thread that forks inside its own console text holds the io lock already.
void before_fork() {
    if (!t_holds_console) logstate().io_lock.lock();
    logstate().lock.lock();
}
void after_fork_parent() {
    logstate().lock.unlock();
    if (!t_holds_console) logstate().io_lock.unlock();
}
void after_fork_child() {
    logstate_t& s = logstate();
    s.pending.clear();
    s.thread = nullptr; // that thread does not exist here
    s.writer = Writer::Absent;
    s.writer_sleeping = false;
    s.lock.unlock();
    if (!t_holds_console) s.io_lock.unlock();
}

// Starts the writer thread (log lock held); false when it cannot run.
bool start_writer(logstate_t& s) {
    static std::once_flag hooks;
    std::call_once(hooks, [] {
        std::atexit(write_waiting_at_exit);
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    });
    try {
        s.thread = new std::thread(writer_main);
    } catch (...) {
        s.thread = nullptr;
        s.writer = Writer::Absent;
        return false;
    }
    s.writer = Writer::Running;
    return true;
}

// Queues a line for the writer thread; false when the line must be written at once.
bool queue_line(logstate_t& s, const char* line, u64 length) {
    bool wake = false;
    {
        LogLock lock;
        if (s.writer == Writer::Absent) return false;
        if (s.writer == Writer::None && !start_writer(s)) return false;
        s.pending.append(line, length);
        record(s, line, length);
        wake = s.writer_sleeping;
        s.writer_sleeping = false;
    }
    if (wake) s.wake.notify_one();
    return true;
}

// Writes one finished line (NUL-terminated at length). Info and the quieter levels cost their thread
// a copy into the writer thread's queue. Error and Warning lines explain what went wrong: their
// thread writes them, after the lines queued before them, and they reach the file at once, so that
// a crash or a kill right after them cannot lose them. A line of a thread inside its own console text
// waits for the end of that text.
void log_write(u32 level, const char* line, u64 length) {
    logstate_t& s = logstate();
    if (t_holds_console) {
        LogLock lock;
        s.pending.append(line, length);
        record(s, line, length);
        return;
    }
    if (!(level & (LOGLEVEL_Error | LOGLEVEL_Warning)) && queue_line(s, line, length)) return;
    IoLock io;
    {
        LogLock lock;
        s.writing.swap(s.pending);
        record(s, line, length);
    }
    write_out(s, s.writing.data(), s.writing.size());
    s.writing.clear();
    write_out(s, line, length);
    if (!s.file.fp) return;
    if (level & (LOGLEVEL_Error | LOGLEVEL_Warning)) {
        std::fflush(s.file.fp);
    } else if ((level & LOGMASK_Flush) && !timer_is_running(s.flush_timer)) {
        std::fflush(s.file.fp);
        timer_start(s.flush_timer, 1, TimeUnit::Minutes);
    }
}

// Builds the line in the thread's buffer (or on the stack when the thread has none) and writes it.
void log_emit(tls_t* tls, u32 level, u32 category, const char* format, va_list args, const char* ready,
              u64 ready_length) {
    char prefix[96];
    u64 prefix_length = log_format_prefix(prefix, sizeof(prefix), level, category, tls ? tls->id : 0);

    if (tls && (tls->log_line.memory_flags & BUFFERFLAG_DoNotShare)) {
        string_t& line = tls->log_line;
        u64 room = line.max_bytes > 1 ? line.max_bytes - 1 : LOG_LINE_RESERVE;
        line.length = 0;
        char* out = nullptr;
        if (string_lock(line, room, &out)) {
            u64 total = format_line(out, room + 1, prefix, prefix_length, format, args, ready, ready_length);
            if (total >= room + 1) {
                string_unlock(line, 0);
                room = total;
                if (!string_lock(line, room, &out)) return;
                total = format_line(out, room + 1, prefix, prefix_length, format, args, ready, ready_length);
            }
            string_unlock(line, total);
            log_write(level, line.cstr, total);
            return;
        }
    }

    char stack_line[2048];
    u64 total =
        format_line(stack_line, sizeof(stack_line), prefix, prefix_length, format, args, ready, ready_length);
    if (total < sizeof(stack_line)) {
        log_write(level, stack_line, total);
        return;
    }
    char* heap = static_cast<char*>(std::malloc(total + 1));
    if (!heap) return;
    total = format_line(heap, total + 1, prefix, prefix_length, format, args, ready, ready_length);
    log_write(level, heap, total);
    std::free(heap);
}

void log_dispatch(u32 level, u32 category, const char* format, va_list args, const char* ready, u64 length) {
    if (!log_is_enabled(level, category)) return;
    if (!context_is_running()) {
        log_emit(nullptr, level, category, format, args, ready, length);
        return;
    }
    tls_t& tls = get_tls();
    if (tls.log_reentry) return;
    tls.log_reentry = 1;
    log_emit(&tls, level, category, format, args, ready, length);
    tls.log_reentry = 0;
}

} // namespace

u64 log_format_prefix(char* out, u64 capacity, u32 level, u32 category, u32 thread) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != t_clock.second) {
        t_clock.second = ts.tv_sec;
        localtime_r(&ts.tv_sec, &t_clock.local);
    }
    const tm& local = t_clock.local;
    // "[hh:mm:ss.mmm category    level:thread] ": the names right-aligned in and cut to 8 columns,
    // the thread right-aligned in at least 3. Written by hand: every log line pays for it.
    char prefix[64];
    char* p = prefix;
    *p++ = '[';
    p = put_digits(p, u32(local.tm_hour), 2);
    *p++ = ':';
    p = put_digits(p, u32(local.tm_min), 2);
    *p++ = ':';
    p = put_digits(p, u32(local.tm_sec), 2);
    *p++ = '.';
    p = put_digits(p, u32(ts.tv_nsec / 1000000), 3);
    *p++ = ' ';
    p = put_column(p, LogCategory_to_string(LogCategory(category)));
    *p++ = ' ';
    p = put_column(p, LogLevel_to_string(LogLevel(level)));
    *p++ = ':';
    char digits[10];
    int count = 0;
    do {
        digits[count++] = char('0' + thread % 10);
        thread /= 10;
    } while (thread != 0);
    for (int pad = count; pad < 3; ++pad)
        *p++ = ' ';
    while (count > 0)
        *p++ = digits[--count];
    *p++ = ']';
    *p++ = ' ';
    if (capacity == 0) return 0;
    const u64 n = std::min(u64(p - prefix), capacity - 1);
    std::memcpy(out, prefix, n);
    out[n] = 0;
    return n;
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
    log_dispatch(level, category, nullptr, none, text.cstr ? text.cstr : "", text.cstr ? text.length : 0);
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
    logstate_t& s = logstate();
    if (t_holds_log_lock || t_holds_io_lock) {
        // Inside the log (an assertion while writing): the queue cannot be taken here.
        std::fflush(stdout);
        if (t_holds_io_lock && s.file.fp) std::fflush(s.file.fp);
        return;
    }
    IoLock io;
    write_waiting(s);
    std::fflush(stdout);
    if (s.file.fp) std::fflush(s.file.fp);
}

void log_hold_writer(bool held) {
    logstate_t& s = logstate();
    {
        LogLock lock;
        s.writer_held = held;
    }
    if (!held) s.wake.notify_one();
}

bool log_writer_asleep() {
    LogLock lock;
    return logstate().writer_sleeping;
}

void log_crash_flush() {
    logstate_t& s = logstate();
    // A crash inside the log: its lock cannot be had, and its lines may be half made.
    if (t_holds_log_lock) return;
    auto now_ns = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return s64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    auto take = [&](std::mutex& m) {
        const s64 give_up = now_ns() + CRASH_WAIT_NS;
        const timespec pause{0, 1000000};
        while (!m.try_lock()) {
            if (now_ns() > give_up) return false;
            nanosleep(&pause, nullptr);
        }
        return true;
    };
    // Another thread writing a batch out finishes it first, so the lines keep their order.
    const bool io = !t_holds_io_lock && !t_holds_console && take(s.io_lock);
    if (!take(s.lock)) {
        if (io) s.io_lock.unlock();
        return;
    }
    write_fd(g_to_stderr.load(std::memory_order_relaxed) ? STDERR_FILENO : STDOUT_FILENO, s.pending.data(),
             s.pending.size());
    if (s.file.fp) write_fd(fileno(s.file.fp), s.pending.data(), s.pending.size());
    s.pending.clear();
    s.lock.unlock();
    if (io) s.io_lock.unlock();
}

void log_set_stderr(bool on) {
    // The lines queued so far go where they were meant to.
    if (!t_holds_log_lock && !t_holds_io_lock) {
        IoLock io;
        write_waiting(logstate());
        g_to_stderr.store(on, std::memory_order_relaxed);
        return;
    }
    g_to_stderr.store(on, std::memory_order_relaxed);
}

void log_console_start() {
    IoLock io;
    write_waiting(logstate());
    static const char bom[] = "\xEF\xBB\xBF";
    std::fwrite(bom, 1, 3, console());
    std::fflush(console());
}

void console_write(const string_t& text) {
    ConsoleScope console;
    if (text.cstr) std::fwrite(text.cstr, 1, text.length, stdout);
}

void console_printf(const char* format, ...) {
    ConsoleScope console;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

ConsoleScope::ConsoleScope() {
    // Inside the log (an assertion while writing) or inside another scope: the lock is not taken
    // again.
    if (t_holds_log_lock || t_holds_io_lock || t_holds_console) return;
    logstate_t& s = logstate();
    s.io_lock.lock();
    t_holds_console = true;
    m_held = true;
    // The lines logged before the text come first.
    IoLock io;
    write_waiting(s);
}

ConsoleScope::~ConsoleScope() {
    std::fflush(stdout);
    if (!m_held) return;
    // The lines this thread logged inside the text follow it.
    logstate_t& s = logstate();
    {
        IoLock io;
        write_waiting(s);
        if (s.file.fp) std::fflush(s.file.fp);
    }
    t_holds_console = false;
    s.io_lock.unlock();
}

channel_t& log_channel() {
    return logstate().channel;
}

void log_attach_reader() {
    logstate_t& s = logstate();
    LogLock lock;
    QM_ASSERT_AS(s.channel.impl != nullptr, "obj.impl != nullptr");
    if (s.channel.impl) channel_attach(s.channel);
}

void log_detach_reader() {
    logstate_t& s = logstate();
    LogLock lock;
    QM_ASSERT_AS(s.channel.impl != nullptr, "obj.impl != nullptr");
    if (s.channel.impl) channel_detach(s.channel);
}

bool log_open_file(const string_t& log_path, const string_t& history_path) {
    fileinfo_t history, previous;
    filesys_query(history, history_path);
    filesys_query(previous, log_path);
    if (history.exists && !history.is_dir && history.size > LOG_HISTORY_LIMIT) filesys_delete(history_path);
    // The previous run's log is started over only once the history holds it on disk; otherwise this
    // run's lines follow it in the same file.
    bool kept = true;
    if (previous.exists && !previous.is_dir && previous.size < LOG_HISTORY_LIMIT)
        kept = file_append_file(history_path, log_path);

    file_t opened;
    file_init(opened);
    if (!file_open(opened, log_path, kept ? FILEFLAG_Write : FILEFLAG_Append)) return false;

    file_t replaced;
    file_init(replaced);
    {
        logstate_t& s = logstate();
        IoLock io;
        // The lines queued so far belong to the file they were written for.
        write_waiting(s);
        replaced = s.file;
        s.file = opened;
        static const char bom[] = "\xEF\xBB\xBF";
        if (kept || !previous.exists || previous.size == 0) std::fwrite(bom, 1, 3, s.file.fp);
        timer_stop(s.flush_timer);
    }
    file_close(replaced);
    if (!kept)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General,
                   "previous log kept in the log file, not moved to: %s", string_cstr(history_path));
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "log file opened: %s", string_cstr(log_path));
    return true;
}

void log_init() {
    logstate_t& s = logstate();
    for (auto& m : g_masks)
        m.store(LOGMASK_Default, std::memory_order_relaxed);
    IoLock io;
    LogLock lock;
    file_init(s.file);
    timer_init(s.flush_timer);
    s.pending.clear();
    s.writer = Writer::None;
    s.writer_stop = false;
    s.writer_sleeping = false;
    channel_init(s.channel);
    channel_set_flags(s.channel, BUFFERFLAG_DoNotShare,
                      CHANNELFLAG_NoWait | CHANNELFLAG_DisableWriteLock | CHANNELFLAG_NoLog);
    channel_create(s.channel);
}

void log_term() {
    logstate_t& s = logstate();
    // The writer thread writes what is queued and ends; later lines are written at once.
    std::thread* writer = nullptr;
    {
        LogLock lock;
        writer = s.thread;
        s.thread = nullptr;
        s.writer = Writer::Absent;
        s.writer_stop = true;
        s.writer_held = false;
    }
    s.wake.notify_all();
    if (writer) {
        writer->join();
        delete writer;
    }
    file_t closing;
    file_init(closing);
    {
        IoLock io;
        write_waiting(s);
        LogLock lock;
        s.writer_stop = false;
        // A reader still attached at the end is let go: nothing reads the channel any more.
        if (s.channel.impl && channel_is_attached(s.channel)) channel_detach(s.channel);
        channel_destroy(s.channel);
        channel_term(s.channel);
        timer_term(s.flush_timer);
        closing = s.file;
        file_init(s.file);
    }
    file_close(closing);
    std::fflush(stdout);
    g_to_stderr.store(false, std::memory_order_relaxed);
}

void log_tls_init(tls_t& tls) {
    string_init(tls.log_line);
    string_set_flags(tls.log_line, BUFFERFLAG_DoNotShare, BUFFERFLAG_Grow);
    string_reserve(tls.log_line, LOG_LINE_RESERVE);
    tls.log_reentry = 0;
}

void log_tls_term(tls_t& tls) {
    string_term(tls.log_line);
}

} // namespace qm
