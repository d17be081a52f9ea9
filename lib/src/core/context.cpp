// The core context: reference-counted start and end of the runtime, per-thread records, the
// application's name, data folder and log files, and the thread-exit hooks.
#include "qm/core/context.h"

#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/logconsole.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/time.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace qm {

namespace {

constexpr u32 MAX_THREAD_EXIT_HOOKS = 16;

struct corecontext_t {
    std::mutex lock;
    std::atomic<u32> ref_count{0};
    u32 next_thread_id = 0;
    // Advanced at every first start and every last end, so that a thread-local record made in an
    // earlier run of the runtime is recognised as gone instead of being used after it was freed.
    std::atomic<u64> generation{0};
    // Records made lazily for threads that never started the runtime; freed by the last end.
    std::vector<tls_t*> lazy_records;
    string_t name{}, app_id{}, version{}, crash_path{};
    folder_t folder{};
    filepath_t log_path{};
    // The open lock file of the data folder (CONTEXTFLAG_LockFolder), or -1.
    int folder_lock = -1;
    thread_exit_hook_fn exit_hooks[MAX_THREAD_EXIT_HOOKS] = {};
    std::atomic<u32> num_exit_hooks{0};
};

corecontext_t& ctx() {
    static corecontext_t c;
    return c;
}

// The thread's link to its record. ref_count counts the thread's context_init calls; a record made
// lazily is marked lazy and belongs to the context's list instead.
struct tlsholder_t {
    u32 ref_count = 0;
    bool lazy = false;
    tls_t* obj = nullptr;
    u64 generation = 0;
};
thread_local tlsholder_t t_tls;
// Set while the thread holds the context lock: a record is then never made lazily (the lock is not
// recursive).
thread_local bool t_in_context_lock = false;
// The record handed out while the runtime is stopped or while the thread's own record is being
// made or ended.
thread_local tls_t t_fallback;

// A holder from an earlier run of the runtime refers to freed memory: forget it.
void tls_refresh() {
    if ((t_tls.obj || t_tls.ref_count) &&
        t_tls.generation != ctx().generation.load(std::memory_order_acquire))
        t_tls = tlsholder_t{};
}

tls_t& tls_fallback() {
    t_fallback.id = 0;
    return t_fallback;
}

// Makes a record with the next thread number and its log state (context lock held).
tls_t* tls_make(corecontext_t& c) {
    tls_t* t = memory_new<tls_t>(make_tag("tls"), BUFFERFLAG_DoNotShare);
    QM_ASSERT_AS(t != nullptr, "tlsctx.obj != nullptr");
    if (!t) return nullptr;
    t->id = c.next_thread_id++;
    log_tls_init(*t);
    return t;
}

void tls_free(tls_t* t) {
    if (!t) return;
    msg_tls_term(*t);
    log_tls_term(*t);
    memory_free(t);
}

void run_thread_exit_hooks() {
    corecontext_t& c = ctx();
    u32 n = c.num_exit_hooks.load(std::memory_order_acquire);
    for (u32 i = 0; i < n; ++i)
        if (c.exit_hooks[i]) c.exit_hooks[i]();
}

void texts_init(corecontext_t& c) {
    string_init(c.name);
    string_init(c.app_id);
    string_init(c.version);
    string_init(c.crash_path);
    folder_init(c.folder);
    filepath_init(c.log_path);
}

void texts_term(corecontext_t& c) {
    string_term(c.name);
    string_term(c.app_id);
    string_term(c.version);
    string_term(c.crash_path);
    folder_term(c.folder);
    filepath_term(c.log_path);
}

bool is_id_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

void folder_unlock(corecontext_t& c) {
    if (c.folder_lock < 0) return;
    ::close(c.folder_lock);
    c.folder_lock = -1;
}

// Takes the lock of the data folder; false only when another process holds it. The descriptor is
// closed on exec, so no program this one starts keeps the folder once this one has ended.
bool folder_lock(corecontext_t& c) {
    folder_unlock(c);
    FilepathScope path;
    filepath_join_format(path, c.folder, "%s.lock", string_cstr(c.app_id));
    const int fd = ::open(filepath_cstr(path), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "cannot open the lock file: %s (%s)",
                   filepath_cstr(path), std::strerror(errno));
        return true;
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        c.folder_lock = fd;
        // The file names the process that holds the folder (an empty file would read as one cut off).
        char pid[32];
        const int length = std::snprintf(pid, sizeof(pid), "%d\n", int(::getpid()));
        if (::ftruncate(fd, 0) != 0 || length <= 0 || ::pwrite(fd, pid, size_t(length), 0) != ssize_t(length))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "cannot write the lock file: %s (%s)",
                       filepath_cstr(path), std::strerror(errno));
        return true;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
                   "another %s is running on the data folder %s (its lock file %s is held): this one ends",
                   string_cstr(c.name), string_cstr(folder_string(c.folder)), filepath_cstr(path));
        return false;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "cannot lock the lock file: %s (%s)",
               filepath_cstr(path), std::strerror(error));
    return true;
}

// First start in the process (context lock held).
void context_start(corecontext_t& c) {
    c.generation.fetch_add(1, std::memory_order_acq_rel);
    t_tls.generation = c.generation.load(std::memory_order_acquire);
    c.next_thread_id = 0;
    memory_state_reset();
    c.lazy_records.clear();
    t_tls.obj = tls_make(c);
    log_init();
    if (t_tls.obj && t_tls.obj->id == 0) log_console_start();
    texts_init(c);
    msg_context_init();
    if (t_tls.obj) msg_tls_init(*t_tls.obj);
    resource_context_init();
}

// Last end in the process (context lock held).
void context_stop(corecontext_t& c) {
    // Threads still holding lazily made records must not use them once they are freed below.
    c.generation.fetch_add(1, std::memory_order_acq_rel);
    t_tls.generation = c.generation.load(std::memory_order_acquire);
    tls_t* own = t_tls.obj;
    for (tls_t* t : c.lazy_records) {
        if (t == own) {
            own = nullptr;
            t_tls.obj = nullptr;
        }
        tls_free(t);
    }
    c.lazy_records.clear();
    c.lazy_records.shrink_to_fit();
    resource_context_term();
    if (own) msg_tls_term(*own);
    msg_context_term();
    config_registry_term();
    texts_term(c);
    memory_report();
    if (own) log_tls_term(*own);
    log_term();
    t_tls.obj = nullptr;
    memory_free(own);
    memory_state_reset();
    // Last: nothing of this process writes into the data folder any more.
    folder_unlock(c);
}

// RAII for the context lock that also marks the thread as its holder.
class ContextLock {
public:
    explicit ContextLock(corecontext_t& c) : m_lock(c.lock) { t_in_context_lock = true; }
    ~ContextLock() { t_in_context_lock = false; }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;

private:
    std::lock_guard<std::mutex> m_lock;
};

const string_t& context_text(const string_t& text) {
    QM_ASSERT_AS(context_is_running(), "ctx.ref_count > 0");
    if (!context_is_running() || !text.cstr) return empty_string();
    return text;
}

} // namespace

void context_init() {
    corecontext_t& c = ctx();
    ContextLock lock(c);
    tls_refresh();
    u32 total = c.ref_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    t_tls.ref_count++;
    if (t_tls.ref_count > 1) return;
    if (total == 1) {
        t_tls.lazy = false;
        context_start(c);
        return;
    }
    t_tls.generation = c.generation.load(std::memory_order_acquire);
    // A thread that already got a record lazily keeps it (and its number).
    if (t_tls.obj && t_tls.lazy) return;
    t_tls.lazy = false;
    t_tls.obj = tls_make(c);
    if (t_tls.obj) msg_tls_init(*t_tls.obj);
}

void context_term() {
    corecontext_t& c = ctx();
    tls_refresh();
    if (c.ref_count.load(std::memory_order_acquire) == 0) return;
    QM_ASSERT_AS(t_tls.ref_count > 0, "tlsctx.ref_count > 0");
    if (t_tls.ref_count == 0) return;
    // The thread's own services (its database connection ...) close before its record goes; the
    // hooks may log and take other locks, so they run outside the context lock.
    if (t_tls.ref_count == 1) run_thread_exit_hooks();

    ContextLock lock(c);
    if (t_tls.ref_count == 1) {
        QM_ASSERT_AS(t_tls.obj != nullptr, "tlsctx.obj != nullptr");
        if (c.ref_count.load(std::memory_order_acquire) == 1) {
            context_stop(c);
            t_tls = tlsholder_t{};
            c.ref_count.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        if (!t_tls.lazy) {
            tls_t* t = t_tls.obj;
            t_tls.obj = nullptr;
            tls_free(t);
        }
    }
    c.ref_count.fetch_sub(1, std::memory_order_acq_rel);
    t_tls.ref_count--;
}

bool context_setup(const string_t& name, const string_t& version, u32 flags) {
    corecontext_t& c = ctx();
    QM_ASSERT_AS(context_is_running(), "ctx.ref_count > 0");
    if (!context_is_running()) return false;

    string_copy(c.name, name);
    string_copy(c.version, version);
    string_clear(c.app_id);
    for (const char* p = string_cstr(name); *p; ++p)
        if (is_id_char(*p))
            string_append_char(c.app_id, (*p >= 'A' && *p <= 'Z') ? char(*p - 'A' + 'a') : *p);

    if (flags & CONTEXTFLAG_CurrentFolder) {
        folder_set_special(c.folder, FOLDERKIND_Current);
    } else {
        folder_set_special(c.folder, FOLDERKIND_AppData);
        folder_append(c.folder, name);
    }
    if (folder_not_empty(c.folder) && !filesys_exists(folder_string(c.folder)))
        filesys_mkdir(folder_string(c.folder));
    // Before any file of the folder is touched: a second process on it would roll the log over
    // under the first, and what follows (leftover removal, the catalogue's start) would undo the
    // first's work.
    if ((flags & CONTEXTFLAG_LockFolder) && folder_not_empty(c.folder) && !folder_lock(c)) return false;

    if (flags & CONTEXTFLAG_CrashPath) {
        FilepathScope crash;
        filepath_join_format(crash, c.folder, "%s_crash.dmp", string_cstr(c.app_id));
        string_copy(c.crash_path, filepath_string(crash));
    }
    if (flags & CONTEXTFLAG_OpenLog) {
        FilepathScope history;
        filepath_join_format(c.log_path, c.folder, "%s_log.txt", string_cstr(c.app_id));
        filepath_join_format(history, c.folder, "%s_history.txt", string_cstr(c.app_id));
        log_open_file(filepath_string(c.log_path), filepath_string(history));
    }

    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "date: %02d/%02d/%04d %02d:%02d:%02d.%03d", now.day,
               now.month, now.year, now.hour, now.minute, now.second, now.microsecond / 1000);
    datetime_term(now);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "%s linux-x64 %s", string_cstr(name),
               string_cstr(version));
    return true;
}

void context_set_crash_path(const string_t& path) {
    QM_ASSERT_AS(context_is_running(), "ctx.ref_count > 0");
    if (!context_is_running()) return;
    string_copy(ctx().crash_path, path);
}

bool context_is_running() {
    return ctx().ref_count.load(std::memory_order_acquire) > 0;
}

tls_t& get_tls() {
    tls_refresh();
    if (t_tls.obj) return *t_tls.obj;
    // Inside this thread's own start or end, or while it holds the context lock: no lazy record.
    if (t_tls.ref_count != 0 || t_in_context_lock) return tls_fallback();
    QM_ASSERT_AS(context_is_running(), "ctx.ref_count > 0");
    if (!context_is_running()) return tls_fallback();

    corecontext_t& c = ctx();
    ContextLock lock(c);
    // The runtime may have stopped while this thread waited for the lock.
    if (c.ref_count.load(std::memory_order_acquire) == 0) return tls_fallback();
    tls_t* t = tls_make(c);
    if (!t) return tls_fallback();
    msg_tls_init(*t);
    c.lazy_records.push_back(t);
    t_tls.obj = t;
    t_tls.lazy = true;
    t_tls.generation = c.generation.load(std::memory_order_acquire);
    return *t;
}

u32 thread_id() {
    if (!context_is_running()) return 0;
    return get_tls().id;
}

const string_t& context_folder() {
    return context_text(folder_string(ctx().folder));
}

const string_t& context_log_path() {
    return context_text(filepath_string(ctx().log_path));
}

const string_t& context_app_id() {
    return context_text(ctx().app_id);
}

const string_t& context_version() {
    return context_text(ctx().version);
}

const string_t& context_crash_path() {
    return context_text(ctx().crash_path);
}

const string_t& empty_string() {
    static const string_t s_empty = QM_STATIC_STRING("");
    return s_empty;
}

void context_add_thread_exit_hook(thread_exit_hook_fn hook) {
    QM_ASSERT(hook != nullptr);
    if (!hook) return;
    corecontext_t& c = ctx();
    ContextLock lock(c);
    u32 n = c.num_exit_hooks.load(std::memory_order_acquire);
    for (u32 i = 0; i < n; ++i)
        if (c.exit_hooks[i] == hook) return;
    QM_ASSERT(n < MAX_THREAD_EXIT_HOOKS);
    if (n >= MAX_THREAD_EXIT_HOOKS) return;
    c.exit_hooks[n] = hook;
    c.num_exit_hooks.store(n + 1, std::memory_order_release);
}

} // namespace qm
