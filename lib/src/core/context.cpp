// The core context: reference-counted start and end of the runtime, per-thread records.
#include "qm/core/context.h"

#include "qm/core/log.h"
#include "qm/core/memory.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace qm {

namespace {

constexpr u32 MAX_THREAD_EXIT_HOOKS = 16;

struct corecontext_t {
    std::mutex lock;
    std::atomic<u32> ref_count{0};
    u32 next_thread_id = 0;
    // Bumped at every first start, so a thread-local record made in an earlier run of the runtime
    // is recognised as gone instead of being used after it was freed.
    std::atomic<u64> generation{0};
    std::vector<tls_t*> lazy_records;
    thread_exit_hook_fn exit_hooks[MAX_THREAD_EXIT_HOOKS] = {};
    std::atomic<u32> num_exit_hooks{0};
};

corecontext_t& ctx() {
    static corecontext_t c;
    return c;
}

struct tlsholder_t {
    u32 ref_count = 0;
    tls_t* obj = nullptr;
    u64 generation = 0;
};
thread_local tlsholder_t t_tls;

// A holder from an earlier run of the runtime refers to freed memory: forget it.
void tls_refresh() {
    if (t_tls.obj && t_tls.generation != ctx().generation.load(std::memory_order_acquire)) t_tls = tlsholder_t{};
}

tls_t* tls_create() {
    corecontext_t& c = ctx();
    tls_t* t = memory_new<tls_t>(make_tag("tls"), BUFFERFLAG_DoNotShare);
    QM_ASSERT_AS(t != nullptr, "tlsctx.obj != nullptr");
    if (!t) return nullptr;
    t->id = c.next_thread_id++;
    return t;
}

void run_thread_exit_hooks() {
    corecontext_t& c = ctx();
    u32 n = c.num_exit_hooks.load(std::memory_order_acquire);
    for (u32 i = 0; i < n; ++i)
        if (c.exit_hooks[i]) c.exit_hooks[i]();
}

} // namespace

void context_init() {
    corecontext_t& c = ctx();
    std::lock_guard<std::mutex> lock(c.lock);
    tls_refresh();
    u32 total = c.ref_count.fetch_add(1) + 1;
    t_tls.ref_count++;
    if (t_tls.ref_count > 1) return;
    if (total == 1) {
        c.generation.fetch_add(1, std::memory_order_acq_rel);
        c.next_thread_id = 0;
        memory_state_reset();
        c.lazy_records.clear();
        t_tls.obj = tls_create();
        t_tls.generation = c.generation.load();
        log_init();
        if (t_tls.obj && t_tls.obj->id == 0) {
            static const char bom[] = "\xEF\xBB\xBF";
            std::fwrite(bom, 1, 3, stdout);
            std::fflush(stdout);
        }
    } else {
        t_tls.obj = tls_create();
        t_tls.generation = c.generation.load();
    }
}

void context_term() {
    corecontext_t& c = ctx();
    tls_refresh();
    if (c.ref_count.load() == 0) return;
    QM_ASSERT_AS(t_tls.ref_count > 0, "tlsctx.ref_count > 0");
    if (t_tls.ref_count == 0) return;
    // The thread's own services (its database connection …) close before its record goes.
    if (t_tls.ref_count == 1) run_thread_exit_hooks();

    std::lock_guard<std::mutex> lock(c.lock);
    if (t_tls.ref_count == 1) {
        QM_ASSERT_AS(t_tls.obj != nullptr, "tlsctx.obj != nullptr");
        if (c.ref_count.load() == 1) {
            for (tls_t* t : c.lazy_records) memory_free(t);
            c.lazy_records.clear();
            c.lazy_records.shrink_to_fit();
            memory_report();
            log_term();
            memory_free(t_tls.obj);
            memory_state_reset();
        } else {
            memory_free(t_tls.obj);
        }
        t_tls.obj = nullptr;
    }
    c.ref_count.fetch_sub(1);
    t_tls.ref_count--;
}

bool context_is_running() { return ctx().ref_count.load(std::memory_order_acquire) > 0; }

tls_t& get_tls() {
    tls_refresh();
    if (t_tls.ref_count != 0 && t_tls.obj) return *t_tls.obj;
    static tls_t s_fallback;
    corecontext_t& c = ctx();
    QM_ASSERT_AS(t_tls.obj == nullptr, "tlsctx.obj == nullptr");
    if (!context_is_running()) {
        QM_ASSERT_FAIL("ctx.ref_count > 0");
        return s_fallback;
    }
    std::lock_guard<std::mutex> lock(c.lock);
    tls_t* t = tls_create();
    if (!t) return s_fallback;
    c.lazy_records.push_back(t);
    t_tls.ref_count = 1;
    t_tls.obj = t;
    t_tls.generation = c.generation.load();
    return *t;
}

u32 thread_id() {
    if (!context_is_running()) return 0;
    return get_tls().id;
}

const string_t& empty_string() {
    static const string_t s_empty = QM_STATIC_STRING("");
    return s_empty;
}

void context_add_thread_exit_hook(thread_exit_hook_fn hook) {
    corecontext_t& c = ctx();
    std::lock_guard<std::mutex> lock(c.lock);
    u32 n = c.num_exit_hooks.load();
    for (u32 i = 0; i < n; ++i)
        if (c.exit_hooks[i] == hook) return;
    QM_ASSERT(n < MAX_THREAD_EXIT_HOOKS);
    if (n >= MAX_THREAD_EXIT_HOOKS) return;
    c.exit_hooks[n] = hook;
    c.num_exit_hooks.store(n + 1, std::memory_order_release);
}

} // namespace qm
