// The camera server on its camera thread, driven by requests as the grid sends them, with test
// cameras behind a back end of the benchmark's own.
// - BM_TriggerSpread/N: N cameras armed by EngageTrigger wait on their trigger latches (trigger
//   indexes 0 .. N-1) in the transport's latch threads; ReleaseTrigger with interval 0 fires them.
//   Measured: the spread between the first and the last latched command leaving its latch wait.
//   Reference in the same round: N bare threads waiting on latches 0 .. N-1, woken by
//   releaseAllLatches(0), as in latch_bench.cpp. Every waiter counts as ready only once the kernel
//   shows it blocked in a futex wait. Counter "spread_vs_bare": the median of per-round ratios.
//   The transport has at most 40 latch threads, so of 100 cameras the first 40 wait at their latches
//   and the others queue behind them on the same threads and leave at once when their turn comes;
//   the row /100 gives the absolute spread "server_spread_us" (a studio wants every one of 100
//   cameras released within 5 ms).
// - BM_ShootToSaved/MB: rounds of Shoot on 4 simulated cameras (the program's own test back end, its
//   transfer sleep off) whose photo file is MB megabytes; per photo, the
//   time from its first PhotoUpdated (taken) to the one saying it is on the local disk. Reference:
//   writing the same bytes to a new file (exclusive create, write, fdatasync, close) and hashing them,
//   on 4 threads at once as the 4 cameras' download threads save at once; per file. Counter
//   "saved_vs_write_hash": the median of per-round ratios.
// - BM_ShootToSavedWithNumberingSave/MB: the same rounds with the options file (about 6 KB) saved
//   through the safe save on another thread as each round's Shoot is sent: the node keeps its photo
//   numbers on disk that way, at most once a second (so here more often than in the node).
// - BM_IdleRequestToReply: a request that needs no camera (LiveviewFPS) sent to the camera server
//   while it has no device and sleeps, until its reply is back at the requester. Reference in the
//   same run: a bare message node on a thread that sleeps in msg_poll without a limit and
//   acknowledges the same request. The two alternate, one request each, with a pause before each so
//   that it meets a sleeping thread. Counters: p50 and p99 of each in microseconds and
//   "p50_vs_bare" (goal: at most 1.5). Beside them, for information, a third side in the same
//   alternation: the same bare node sleeping as the camera thread must (in poll on its thread's wake
//   descriptor, since the camera thread waits for the transport's descriptors too), with
//   "bare_poll_p50_us" and "p50_vs_bare_poll".
// - BM_ShootAll/N: Shoot with CameraSelection All on N idle test cameras (trigger indexes set);
//   measured at the back end: the spread from the first to the last InitiateCapture that reached a
//   camera ("server_spread_us") and the time from the request's sending to the first and the last
//   one ("request_to_first_us", "request_to_last_us"; the first includes the request's way to the
//   camera thread, which may be asleep). Reference in the same round: a bare loop on a thread of
//   its own sending InitiateCapture through the test camera's own operations to the same N cameras,
//   in the same order, while the camera thread takes none of their events (the loop takes them off
//   after); the cameras' records of calls are emptied by this thread before each side's round, so
//   neither side's loop runs on the thread that just emptied them; its spread is "bare_spread_us". Counter
//   "spread_vs_bare": the median of per-round ratios (goal at most 1.5; the table shows the spread,
//   whose goals are 5 ms at 1000 cameras and 1 ms at 100; the ratio and the time to the first
//   capture, goal 2 ms at 1000, are printed beside it).
// The two sides alternate which runs first; the machine load is printed beside the figures.

#include "qm/camera/cameracontext.h"
#include "qm/camera/cameramessages.h"
#include "qm/cameraserver/cameraserver.h"
#include "qm/cameratransport/transport.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/hash.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/core/msgjson.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/jobthread.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using bench_clock = std::chrono::steady_clock;
using qm::test::JobThread;
using qm::test::TestCallbacks;
using qm::test::TestCamera;
using qm::test::TestCapture;

// ---- the back end: test cameras, with the latch wait measured here ----

struct qm::trbackenddriver_t {
    TransportType type;
};
struct qm::trsession_t {
    TestCamera* camera = nullptr;
    s32 latch = -1;
    size_t index = 0;
};

namespace {

using namespace qm;

constexpr size_t MAX_CAMERAS = 1000;
constexpr u16 OP_OpenSession = 0x1002;
constexpr u16 OP_InitiateCapture = 0x100E;
constexpr size_t LATCH_THREADS = 40; // the transport's latch threads, at most

std::vector<std::unique_ptr<TestCamera>> g_cameras; // path "cam<index>"
std::atomic<pid_t> g_waiter_tids[MAX_CAMERAS];
bench_clock::time_point g_woke[MAX_CAMERAS];
std::atomic<size_t> g_released{0};
std::atomic<bool> g_arrived{false}; // the cameras were reported to the back-end set
// When each camera's InitiateCapture reached the back end, while a Shoot round counts them.
bench_clock::time_point g_captured[MAX_CAMERAS];
std::atomic<size_t> g_num_captured{0};
std::atomic<bool> g_count_captures{false};
// While set, the camera thread takes no event off the cameras (the bare loop's captures' events are
// taken off by the bare loop); the updates under way are counted, so the setter can wait them out.
std::atomic<bool> g_hold_events{false};
std::atomic<int> g_updates_under_way{0};

pid_t this_thread_id() {
    return pid_t(::syscall(SYS_gettid));
}

// Whether the thread sleeps (state S) in a futex system call, where a latch wait blocks.
bool is_blocked_in_futex(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    char stat[512] = {};
    if (FILE* file = std::fopen((task + "/stat").c_str(), "r")) {
        const size_t n = std::fread(stat, 1, sizeof(stat) - 1, file);
        std::fclose(file);
        stat[n] = 0;
    }
    const char* close = std::strrchr(stat, ')');
    if (!close || close[1] != ' ' || close[2] != 'S') return false;
    FILE* file = std::fopen((task + "/syscall").c_str(), "r");
    if (!file) return false;
    long number = -1;
    const bool read = std::fscanf(file, "%ld", &number) == 1;
    std::fclose(file);
    return read && number == SYS_futex;
}

// Waits until `waiting` of the n waiters have reported their thread and each of those threads is
// blocked; false after 10 s.
bool wait_until_blocked(std::atomic<pid_t>* tids, size_t n, size_t waiting) {
    const auto give_up = bench_clock::now() + std::chrono::seconds(10);
    for (;;) {
        size_t blocked = 0;
        for (size_t i = 0; i < n; ++i) {
            const pid_t id = tids[i].load();
            if (id != 0 && is_blocked_in_futex(id)) blocked++;
        }
        if (blocked >= waiting) return true;
        if (bench_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
}

double spread_ns(const bench_clock::time_point* woke, size_t n) {
    const auto [first, last] = std::minmax_element(woke, woke + n);
    return std::chrono::duration<double, std::nano>(*last - *first).count();
}

TestCallbacks callbacks_of(trsession_t* s) {
    return s->camera ? s->camera->callbacks() : TestCallbacks{};
}

template <TransportType Type> trbackend_t make_backend() {
    trbackend_t b{};
    b.driver_create = [] { return new trbackenddriver_t{Type}; };
    b.driver_destroy = [](trbackenddriver_t* d) { delete d; };
    b.driver_open = [](trbackenddriver_t*) { return true; };
    b.driver_close = [](trbackenddriver_t*) {};
    // The cameras arrive once: the first update triggers the detection.
    b.driver_update = [](trbackenddriver_t* d) {
        return d->type == TRANSPORTTYPE_Test && !g_arrived.exchange(true) ? u32(1) : u32(0);
    };
    b.driver_detect = [](trbackenddriver_t* d, array_t<pnpid_t>& out) {
        if (d->type != TRANSPORTTYPE_Test) return true;
        for (size_t i = 0; i < g_cameras.size(); ++i) {
            pnpid_t id;
            pnpid_init(id);
            id.type = d->type;
            id.port = u32(i % 6);
            string_copy_cstr(id.path, ("cam" + std::to_string(i)).c_str());
            array_append(out, id);
        }
        return true;
    };
    b.driver_accept = [](trbackenddriver_t*, const pnpid_t&) { return true; };
    // Nothing to wait on: the cameras arrive at the first update, before any sleep.
    b.driver_wait = [](trbackenddriver_t*, trwait_t&) { return true; };
    b.session_create = [] { return new trsession_t; };
    b.session_destroy = [](trsession_t* s) { delete s; };
    b.session_open = [](trsession_t* s, const pnpid_t& id) {
        const size_t index = size_t(std::atoi(string_cstr(id.path) + 3));
        s->index = index;
        s->camera = index < g_cameras.size() ? g_cameras[index].get() : nullptr;
        return s->camera != nullptr;
    };
    b.session_close = [](trsession_t* s, bool) { s->camera = nullptr; };
    b.session_update = [](trsession_t* s, array_t<mtpdeviceevent_t>& events) {
        g_updates_under_way++;
        mtpdeviceevent_t event;
        while (!g_hold_events && s->camera && s->camera->popEvent(event))
            array_append(events, event);
        g_updates_under_way--;
        return u32(0);
    };
    // A latched command waits here, as the simulated cameras' session does, and notes when it left.
    b.command = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                   u32& tid) {
        if (s->latch >= 0) {
            const s32 latch = s->latch;
            s->latch = -1;
            g_waiter_tids[s->index] = this_thread_id();
            const bool released = TransportContext().waitLatch(latch);
            g_woke[s->index] = bench_clock::now();
            g_released++;
            if (!released) return u16(PTPRESPONSE_TriggerLatchCancelled);
        }
        if (code == OP_InitiateCapture && g_count_captures.load(std::memory_order_relaxed)) {
            g_captured[s->index] = bench_clock::now();
            g_num_captured.fetch_add(1, std::memory_order_relaxed);
        }
        const TestCallbacks cb = callbacks_of(s);
        return cb.command ? cb.command(p, code, params, response, tid, cb.user) : u16(0x2002);
    };
    b.read = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                u32& tid, mtpbuffer_t& data) {
        const TestCallbacks cb = callbacks_of(s);
        return cb.read ? cb.read(p, code, params, response, tid, data, cb.user) : u16(0x2002);
    };
    b.write = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                 u32& tid, mtpbuffer_t& data) {
        const TestCallbacks cb = callbacks_of(s);
        return cb.write ? cb.write(p, code, params, response, tid, data, cb.user) : u16(0x2002);
    };
    b.engage_latch = [](trsession_t* s, s32 latch) { s->latch = latch; };
    return b;
}

const trbackend_t g_usb = make_backend<TRANSPORTTYPE_USB>();
const trbackend_t g_icc = make_backend<TRANSPORTTYPE_ICC>();
const trbackend_t g_test = make_backend<TRANSPORTTYPE_Test>();

void set_key(const char* key, const char* value) {
    Config holder;
    holder.bind(string_make(key), string_make(value));
    holder.setValue(string_make(value));
    holder.unbind();
}

// ---- the camera thread and the requester ----

// Test camera number i: a plain PTP camera with serial number 1000 + i, one storage and the capture.
std::unique_ptr<TestCamera> make_test_camera(size_t i, const TestCapture& capture) {
    auto camera = std::make_unique<TestCamera>();
    test::TestDeviceInfo info = camera->deviceInfo();
    info.manufacturer = "Generic";
    info.model = "PTP Camera";
    info.serial_number = std::to_string(1000 + i);
    camera->setDeviceInfo(info);
    camera->addStorage(test::TestStorageInfo{});
    camera->setDefaultCapture(capture);
    return camera;
}

struct Harness {
    std::string folder;
    bool simulated = false;
    msgnode_t client{};
    msgnode_t server{};
    thread_t thread{};
    std::map<u32, bool> replies; // seq -> acked
    std::vector<std::pair<bench_clock::time_point, std::string>> photo_events;
    std::map<std::string, bool> ready; // camera key -> seen Ready

    static void handle(msgnode_t&, const msg_t* msg, void* user) {
        auto* h = static_cast<Harness*>(user);
        if (msg_type(msg) == MSGTYPE_Reply) {
            h->replies[msg_seq_num(msg)] = !msg_is_nack(msg);
            return;
        }
        const auto now = bench_clock::now();
        JsonWriter writer;
        jsonwriter_lock(writer);
        const std::string json = string_cstr(msg_to_json(writer, msg, false));
        jsonwriter_unlock(writer);
        if (msg_id(msg) == CAMMSG_PhotoUpdated) {
            h->photo_events.emplace_back(now, json);
        } else if (msg_id(msg) == CAMMSG_CameraUpdated &&
                   json.find("\"CameraStatus\":\"Ready\"") != std::string::npos) {
            const size_t at = json.find("\"CameraKey\":\"") + 13;
            h->ready[json.substr(at, json.find('"', at) - at)] = true;
        }
    }
    static void thread_main(void* user) {
        auto* h = static_cast<Harness*>(user);
        SchemaContext schema(true);
        cameraserver_t server;
        cameraserver_init(server);
        cameraserver_run(server, h->server);
        cameraserver_term(server);
        MtpContext(false).close();
    }

    // With photo_bytes, `cameras` simulated cameras (the program's own test back end) serve those
    // bytes as their photo, with the transfer sleep off; otherwise test cameras take `capture`.
    bool start(size_t cameras, const TestCapture& capture, const std::vector<u8>* photo_bytes = nullptr,
               s64 wait_seconds = 30) {
        wait_limit = std::chrono::seconds(wait_seconds);
        folder = bench::make_temp_folder("qm-cameraserver-bench");
        g_cameras.clear();
        g_arrived = false;
        simulated = photo_bytes != nullptr;
        for (size_t i = 0; i < cameras && !simulated; ++i)
            g_cameras.push_back(make_test_camera(i, capture));
        set_key("qmcamera.transport_backend", "USB");
        CameraContext options(true);
        SchemaContext schema(false);
        if (!schema.open(String((folder + "/catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema())) {
            std::fprintf(stderr, "catalogue not opened in %s\n", folder.c_str());
            return false;
        }
        transport_install_backend(TRANSPORTTYPE_USB, &g_usb);
        transport_install_backend(TRANSPORTTYPE_ICC, &g_icc);
        transport_install_backend(TRANSPORTTYPE_Test, simulated ? nullptr : &g_test);
        if (simulated) {
            std::filesystem::create_directories(folder + "/source");
            FILE* file = std::fopen((folder + "/source/photo.jpg").c_str(), "wb");
            if (!file ||
                std::fwrite(photo_bytes->data(), 1, photo_bytes->size(), file) != photo_bytes->size()) {
                if (file) std::fclose(file);
                return false;
            }
            std::fclose(file);
            time_set_sleeper([](s64, TimeUnit) {});
            set_key("qmcamera.test_photo_path", (folder + "/source").c_str());
            set_key("qmcamera.num_test_devices", std::to_string(cameras).c_str());
        }
        msgnode_init(client);
        msgnode_init(server);
        if (!msgnode_attach(client, handle, this)) {
            std::fprintf(stderr, "requester node not attached\n");
            return false;
        }
        thread_init(thread);
        if (!thread_create(thread, String("qm camera"), thread_main, this)) {
            std::fprintf(stderr, "camera thread not started\n");
            return false;
        }
        msgnode_wait_attached(msgnode_id(server), 20, TimeUnit::Seconds);
        msgnode_subscribe(client, msgnode_id(server));
        if (!request("{\"msg_id\":\"SetOptions\",\"AutoConnect\":true,\"DownloadPath\":\"" + folder +
                     "/photos\"}")) {
            std::fprintf(stderr, "options not set\n");
            return false;
        }
        if (!wait([&] { return ready.size() == cameras; })) {
            std::fprintf(stderr, "%zu of %zu cameras ready\n", ready.size(), cameras);
            return false;
        }
        return true;
    }
    void stop() {
        msg_send_eom(msgnode_id(server));
        thread_join(thread, -1, TimeUnit::Infinite);
        msg_poll(0, TimeUnit::Milliseconds);
        msgnode_unsubscribe(client, msgnode_id(server));
        msgnode_detach(client);
        msgnode_term(client);
        msgnode_term(server);
        thread_term(thread);
        for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
            transport_install_backend(type, nullptr);
        if (simulated) {
            set_key("qmcamera.num_test_devices", "0");
            set_key("qmcamera.test_photo_path", "");
            time_set_sleeper(nullptr);
        }
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        g_cameras.clear();
        std::filesystem::remove_all(folder);
    }
    std::chrono::seconds wait_limit{30};
    template <typename Condition> bool wait(Condition condition) {
        const auto give_up = bench_clock::now() + wait_limit;
        while (!condition()) {
            if (bench_clock::now() > give_up) return false;
            msg_poll(1, TimeUnit::Milliseconds);
        }
        return true;
    }
    bool request(const std::string& json) {
        std::string text = json;
        text.insert(1, "\"msg_type\":\"Request\",");
        JsonDocument doc;
        if (!json_parse(doc, string_make(text.c_str()))) return false;
        msgbuilder_t builder;
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msg_t* msg = msg_from_json(builder, doc);
        const u32 seq = client.num_requests_sent;
        const bool sent = msg && msgnode_send_request(client, msgnode_id(server), 1, msg);
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        return sent && wait([&] { return replies.count(seq) != 0; }) && replies[seq];
    }
    void setTriggerIndexes() {
        sqlite3* db = nullptr;
        sqlite3_open((folder + "/catalogue.sqlite").c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(
            db,
            "INSERT OR IGNORE INTO camera_metadata (camera_id) SELECT id FROM cameras;"
            "UPDATE camera_metadata SET trigger_index = "
            "(SELECT CAST(serial_number AS INTEGER) - 1000 FROM cameras WHERE cameras.id = camera_id);",
            nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

// ---- trigger spread ----

// One round of the bare reference: n threads on latches 0 .. n-1; -1 when one never blocked.
double bare_round(size_t n) {
    TransportContext context;
    for (size_t i = 0; i < n; ++i)
        context.engageLatch(s32(i));
    std::vector<bench_clock::time_point> woke(n);
    std::vector<std::atomic<pid_t>> tids(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            tids[i] = this_thread_id();
            context.waitLatch(s32(i));
            woke[i] = bench_clock::now();
        });
    }
    const bool blocked = wait_until_blocked(tids.data(), n, n);
    context.releaseAllLatches(0);
    for (auto& t : threads)
        t.join();
    return blocked ? spread_ns(woke.data(), n) : -1;
}

// One round through the camera server; -1 when a camera was not armed or not fired.
double server_round(Harness& h, size_t n) {
    // The cameras are free again once every one can be selected and its capture has ended.
    if (!h.wait([&] {
            return h.request(
                "{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":20}");
        }))
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (size_t i = 0; i < n; ++i)
        g_waiter_tids[i] = 0;
    g_released = 0;
    if (!h.request("{\"msg_id\":\"EngageTrigger\",\"CameraSelection\":\"All\"}")) return -1;
    if (!wait_until_blocked(g_waiter_tids, n, std::min(n, LATCH_THREADS))) return -1;
    if (!h.request("{\"msg_id\":\"ReleaseTrigger\",\"CameraTriggerInterval\":0}")) return -1;
    if (!h.wait([&] { return g_released.load() == n; })) return -1;
    return spread_ns(g_woke, n);
}

// The core runtime started and n idle test cameras whose captures make no photo, Ready, with
// trigger indexes 0 .. n-1; false (the benchmark skipped, the runtime ended) when they did not come up.
bool start_idle_cameras(benchmark::State& state, Harness& h, size_t n, s64 wait_seconds) {
    context_init();
    msg_register_names();
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    TestCapture nothing;
    nothing.objects.clear();
    if (!h.start(n, nothing, nullptr, wait_seconds)) {
        state.SkipWithError("the cameras did not come up");
        context_term();
        return false;
    }
    h.setTriggerIndexes();
    return true;
}

void BM_TriggerSpread(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    Harness h;
    if (!start_idle_cameras(state, h, n, 30)) return;
    double ours_total = 0, bare_total = 0;
    std::vector<double> ratios;
    bool ours_first = true;
    for (auto _ : state) {
        double ours = 0, bare = 0;
        if (ours_first) {
            ours = server_round(h, n);
            bare = bare_round(n);
        } else {
            bare = bare_round(n);
            ours = server_round(h, n);
        }
        ours_first = !ours_first;
        if (ours < 0 || bare < 0) {
            state.SkipWithError("a camera was not armed or a waiter never blocked");
            break;
        }
        ours_total += ours;
        bare_total += bare;
        if (bare > 0) ratios.push_back(ours / bare);
        state.SetIterationTime(ours / 1e9);
    }
    h.stop();
    const double iterations = double(state.iterations());
    if (iterations > 0 && bare_total > 0) {
        state.counters["server_spread_us"] = ours_total / iterations / 1000;
        state.counters["bare_spread_us"] = bare_total / iterations / 1000;
        state.counters["spread_vs_bare"] = bench::median(ratios);
    }
    bench::report_load(state);
    context_term();
}

// ---- Shoot All ----

struct ShootFigures {
    double spread_ns = -1;
    double request_to_first_ns = -1;
    double request_to_last_ns = -1;
};

// Whether every camera is free again: each can be selected, its capture has ended.
bool wait_cameras_free(Harness& h) {
    return h.wait([&] {
        return h.request("{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":20}");
    });
}

// One round of the bare loop, once every camera is free again: InitiateCapture straight to each of
// the server's own cameras, one after another, in the order of their trigger indexes (as the
// server's round sends them), with the camera thread taking no event meanwhile; the round's events
// are taken off afterwards.
ShootFigures bare_shoot_round(Harness& h, JobThread& thread) {
    ShootFigures figures;
    if (!wait_cameras_free(h)) return figures;
    g_hold_events = true;
    const auto give_up = bench_clock::now() + std::chrono::seconds(10);
    while (g_updates_under_way.load() != 0)
        if (bench_clock::now() > give_up) {
            g_hold_events = false;
            return figures;
        }
    const size_t n = g_cameras.size();
    std::vector<bench_clock::time_point> at(n);
    bench_clock::time_point start;
    // On the bare loop's own thread, as the server's loop runs on the camera thread: this thread
    // emptied the cameras' records just before, and a loop here would find their lines in its caches.
    thread.run([&] {
        start = bench_clock::now();
        for (size_t i = 0; i < n; ++i) {
            const TestCallbacks cb = g_cameras[i]->callbacks();
            mtpparams_t params{2, {0, 0}}, response{};
            u32 tid = 0;
            cb.command(MTPPROTOCOL_Standard, OP_InitiateCapture, params, response, tid, cb.user);
            at[i] = bench_clock::now();
        }
    });
    figures.spread_ns = spread_ns(at.data(), n);
    figures.request_to_last_ns = std::chrono::duration<double, std::nano>(at[n - 1] - start).count();
    mtpdeviceevent_t event;
    for (auto& camera : g_cameras)
        while (camera->popEvent(event)) {
        }
    g_hold_events = false;
    return figures;
}

// One Shoot All round through the camera server, once every camera is free again.
ShootFigures server_shoot_round(Harness& h, size_t n) {
    ShootFigures figures;
    if (!wait_cameras_free(h)) return figures;
    g_num_captured = 0;
    g_count_captures = true;
    const auto start = bench_clock::now();
    const bool answered = h.request("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}");
    g_count_captures = false;
    if (!answered || g_num_captured.load() != n) {
        std::fprintf(stderr, "Shoot answered %d with %zu of %zu captures\n", int(answered),
                     g_num_captured.load(), n);
        return figures;
    }
    figures.spread_ns = spread_ns(g_captured, n);
    figures.request_to_first_ns =
        std::chrono::duration<double, std::nano>(*std::min_element(g_captured, g_captured + n) - start)
            .count();
    figures.request_to_last_ns =
        std::chrono::duration<double, std::nano>(*std::max_element(g_captured, g_captured + n) - start)
            .count();
    return figures;
}

void BM_ShootAll(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    Harness h;
    if (!start_idle_cameras(state, h, n, 300)) return;
    std::vector<double> ratios, spreads, firsts, lasts, bares, bare_lasts;
    JobThread bare_thread;
    bool ours_first = true;
    for (auto _ : state) {
        // Each test camera keeps a record of every call it was sent: both sides' captures start with
        // an empty one, so that neither pays for its growth.
        ShootFigures ours, bare;
        for (int side = 0; side < 2; ++side) {
            for (auto& camera : g_cameras)
                camera->clearTransactions();
            if ((side == 0) == ours_first)
                ours = server_shoot_round(h, n);
            else
                bare = bare_shoot_round(h, bare_thread);
        }
        ours_first = !ours_first;
        if (ours.spread_ns < 0 || bare.spread_ns < 0) {
            state.SkipWithError("a Shoot round failed");
            break;
        }
        spreads.push_back(ours.spread_ns / 1000);
        firsts.push_back(ours.request_to_first_ns / 1000);
        lasts.push_back(ours.request_to_last_ns / 1000);
        bares.push_back(bare.spread_ns / 1000);
        bare_lasts.push_back(bare.request_to_last_ns / 1000);
        if (bare.spread_ns > 0) ratios.push_back(ours.spread_ns / bare.spread_ns);
        state.SetIterationTime(ours.request_to_last_ns / 1e9);
    }
    h.stop();
    if (!spreads.empty()) {
        state.counters["server_spread_us"] = bench::median(spreads);
        state.counters["request_to_first_us"] = bench::median(firsts);
        state.counters["request_to_last_us"] = bench::median(lasts);
        state.counters["bare_spread_us"] = bench::median(bares);
        state.counters["bare_to_last_us"] = bench::median(bare_lasts);
        state.counters["spread_vs_bare"] = bench::median(ratios);
    }
    bench::report_load(state);
    context_term();
}

// ---- a request to the idle camera thread ----

// The bare reference: a node that acknowledges every request, on a thread sleeping in msg_poll; or,
// with `in_poll`, sleeping as the camera thread does: in poll on the thread's wake descriptor
// (announced with msg_wait_begin), then serving its channels without waiting.
struct BareAcker {
    explicit BareAcker(bool sleeps_in_poll) : in_poll(sleeps_in_poll) {}
    const bool in_poll;
    msgnode_t node{};
    thread_t thread{};

    static void handle(msgnode_t& node, const msg_t* msg, void*) {
        if (msg_type(msg) == MSGTYPE_Request) msgnode_send_ack(node, msg, nullptr);
    }
    static void thread_main(void* user) {
        auto* self = static_cast<BareAcker*>(user);
        msgnode_attach(self->node, handle, self);
        // Only the node sleeping in poll has a wake descriptor (a writer also signals one it finds).
        pollfd wake{self->in_poll ? msg_wake_fd() : -1, POLLIN, 0};
        while (!msg_quit_requested()) {
            if (!self->in_poll) {
                msg_poll(1, TimeUnit::Infinite);
                continue;
            }
            if (msg_wait_begin()) {
                ::poll(&wake, 1, -1);
                msg_wait_end();
            }
            msg_poll(0, TimeUnit::Zero);
        }
        msgnode_detach(self->node);
    }
    bool start() {
        msgnode_init(node);
        thread_init(thread);
        if (!thread_create(thread, String(in_poll ? "bare poll acker" : "bare acker"), thread_main, this))
            return false;
        msgnode_wait_attached(msgnode_id(node), 20, TimeUnit::Seconds);
        return true;
    }
    void stop() {
        msg_send_eom(msgnode_id(node));
        thread_join(thread, -1, TimeUnit::Infinite);
        thread_term(thread);
        msgnode_term(node);
    }
};

// Sends the request to `target` and serves the requester until its reply is back; microseconds, or
// -1 when it was not sent or not answered.
double round_trip_us(Harness& h, u32 target, const msg_t* request) {
    const u32 seq = h.client.num_requests_sent;
    std::vector<u8> copy(reinterpret_cast<const u8*>(request),
                         reinterpret_cast<const u8*>(request) + msg_num_bytes(request));
    const auto start = bench_clock::now();
    if (!msgnode_send_request(h.client, target, 1, reinterpret_cast<msg_t*>(copy.data()))) return -1;
    if (!h.wait([&] { return h.replies.count(seq) != 0; })) return -1;
    return std::chrono::duration<double, std::micro>(bench_clock::now() - start).count();
}

void BM_IdleRequestToReply(benchmark::State& state) {
    context_init();
    msg_register_names();
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    Harness h;
    BareAcker bare(false);
    BareAcker bare_poll(true);
    if (!h.start(0, TestCapture{}) || !bare.start() || !bare_poll.start()) {
        state.SkipWithError("the camera server did not come up");
        context_term();
        return;
    }
    msgbuilder_t builder;
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    msg_t* probe = nullptr;
    {
        // The document's blocks go before the runtime ends (the request is built into the builder).
        JsonDocument doc;
        if (json_parse(doc, string_make("{\"msg_type\":\"Request\",\"msg_id\":\"LiveviewFPS\","
                                        "\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":20}")))
            probe = msg_from_json(builder, doc);
    }
    std::vector<double> ours_us, bare_us, bare_poll_us;
    const u32 targets[3] = {msgnode_id(h.server), msgnode_id(bare.node), msgnode_id(bare_poll.node)};
    int first = 0;
    for (auto _ : state) {
        if (!probe) {
            state.SkipWithError("the request was not built");
            break;
        }
        double us[3] = {0, 0, 0};
        for (int step = 0; step < 3; ++step) {
            // A pause long enough for every thread to be back in its sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            const int side = (first + step) % 3;
            us[side] = round_trip_us(h, targets[side], probe);
        }
        first = (first + 1) % 3;
        if (us[0] < 0 || us[1] < 0 || us[2] < 0) {
            state.SkipWithError("a request was not answered");
            break;
        }
        ours_us.push_back(us[0]);
        bare_us.push_back(us[1]);
        bare_poll_us.push_back(us[2]);
        state.SetIterationTime(us[0] / 1e6);
    }
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
    bare_poll.stop();
    bare.stop();
    h.stop();
    if (!ours_us.empty()) {
        const double ours50 = bench::percentile(ours_us, 0.5), bare50 = bench::percentile(bare_us, 0.5);
        state.counters["ours_p50_us"] = ours50;
        state.counters["ours_p99_us"] = bench::percentile(ours_us, 0.99);
        state.counters["bare_p50_us"] = bare50;
        state.counters["bare_p99_us"] = bench::percentile(bare_us, 0.99);
        state.counters["p50_vs_bare"] = bare50 > 0 ? ours50 / bare50 : 0;
        const double poll50 = bench::percentile(bare_poll_us, 0.5);
        state.counters["bare_poll_p50_us"] = poll50;
        state.counters["p50_vs_bare_poll"] = poll50 > 0 ? ours50 / poll50 : 0;
    }
    bench::report_load(state);
    context_term();
}

// ---- shoot to saved ----

constexpr size_t SHOOT_CAMERAS = 4;

// Writes the bytes to a new file as a photo save does, syncs it and hashes them; the time in ns.
double write_hash_ns(const std::string& path, const std::vector<u8>& bytes) {
    const auto start = bench_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::fdatasync(fd);
    ::close(fd);
    benchmark::DoNotOptimize(hash_bytes(bytes.data(), bytes.size()));
    const double ns = std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
    ::unlink(path.c_str());
    return done == bytes.size() ? ns : -1;
}

std::string photo_key(const std::string& json) {
    const size_t at = json.find("\"PhotoKey\":\"");
    if (at == std::string::npos) return {};
    return json.substr(at + 12, json.find('"', at + 12) - at - 12);
}

// The node keeps its photo numbers on disk within a second of a change: one safe save of the whole
// options file (about 6 KB of JSON), at most once a second. The benchmark's row with the save does
// one per round, as the round's Shoot is sent (a round takes less than a second: more often than the
// node does).
void save_numbering(const std::string& folder) {
    static const std::string text = [] {
        std::string json = "{\n";
        for (int i = 0; json.size() < 6000; ++i)
            json +=
                "  \"option" + std::to_string(i) + "\": \"value of the option " + std::to_string(i) + "\",\n";
        return json + "  \"sequenceNum\": 8\n}\n";
    }();
    file_save_bytes((folder + "/orvanta6_options.json").c_str(), text.data(), text.size(), FILEFLAG_SafeSave);
}

// One Shoot round; the mean time from taken to saved per photo, in ns (-1 on failure). With
// `numbering`, the options file is saved beside it on another thread, as the node's logic does.
double shoot_round(Harness& h, bool numbering = false) {
    // Every camera is back from its download thread (the last round's card copies deleted).
    if (!h.wait([&] {
            return h.request(
                "{\"msg_id\":\"LiveviewFPS\",\"CameraSelection\":\"All\",\"CameraLiveviewFPS\":20}");
        }))
        return -1;
    h.photo_events.clear();
    std::thread saver;
    if (numbering) saver = std::thread([&] { save_numbering(h.folder); });
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{saver};
    if (!h.request("{\"msg_id\":\"Shoot\",\"CameraSelection\":\"All\"}")) return -1;
    std::map<std::string, std::pair<bench_clock::time_point, bench_clock::time_point>> photos;
    // Only photos taken in this round count: their first event finds them on the camera.
    auto saved = [&] {
        photos.clear();
        size_t n = 0;
        for (const auto& [when, json] : h.photo_events) {
            const std::string key = photo_key(json);
            auto it = photos.find(key);
            if (it == photos.end()) {
                if (json.find("\"PhotoLocation\":\"Camera\"") == std::string::npos) continue;
                it = photos.emplace(key, std::make_pair(when, bench_clock::time_point{})).first;
            }
            if (json.find("\"PhotoLocation\":\"Local Disk\"") != std::string::npos &&
                it->second.second == bench_clock::time_point{}) {
                it->second.second = when;
                ++n;
            }
        }
        return n == SHOOT_CAMERAS;
    };
    if (!h.wait(saved)) return -1;
    double total = 0;
    for (const auto& [key, times] : photos)
        if (times.second != bench_clock::time_point{})
            total += std::chrono::duration<double, std::nano>(times.second - times.first).count();
    return total / double(SHOOT_CAMERAS);
}

void shoot_to_saved(benchmark::State& state, bool numbering) {
    const size_t bytes = size_t(state.range(0)) * 1000 * 1000;
    context_init();
    msg_register_names();
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    std::vector<u8> data(bytes);
    std::mt19937 random(7);
    for (u8& b : data)
        b = u8(random());
    Harness h;
    if (!h.start(SHOOT_CAMERAS, TestCapture{}, &data)) {
        state.SkipWithError("the cameras did not come up");
        context_term();
        return;
    }
    double ours_total = 0, ref_total = 0;
    std::vector<double> ratios;
    bool ours_first = true;
    u32 file = 0;
    for (auto _ : state) {
        double ours = 0, ref = 0;
        // The cameras save in parallel (one download thread per port): so do the reference's writers.
        auto reference = [&] {
            std::vector<double> ns(SHOOT_CAMERAS, -1);
            std::vector<std::thread> writers;
            for (size_t i = 0; i < SHOOT_CAMERAS; ++i) {
                const std::string path = h.folder + "/ref" + std::to_string(file++);
                writers.emplace_back([&, i, path] { ns[i] = write_hash_ns(path, data); });
            }
            for (auto& w : writers)
                w.join();
            double sum = 0;
            for (double v : ns) {
                if (v < 0) return -1.0;
                sum += v;
            }
            return sum / double(SHOOT_CAMERAS);
        };
        if (ours_first) {
            ours = shoot_round(h, numbering);
            ref = reference();
        } else {
            ref = reference();
            ours = shoot_round(h, numbering);
        }
        ours_first = !ours_first;
        if (ours < 0 || ref < 0) {
            std::fprintf(stderr, "round failed: server %.0f ns, reference %.0f ns\n", ours, ref);
            state.SkipWithError("a photo was not saved");
            break;
        }
        ours_total += ours;
        ref_total += ref;
        ratios.push_back(ours / ref);
        state.SetIterationTime(ours / 1e9);
    }
    h.stop();
    const double iterations = double(state.iterations());
    if (iterations > 0 && ref_total > 0) {
        state.counters["taken_to_saved_ms"] = ours_total / iterations / 1e6;
        state.counters["write_hash_ms"] = ref_total / iterations / 1e6;
        state.counters["saved_vs_write_hash"] = bench::median(ratios);
    }
    bench::report_load(state);
    context_term();
}

void BM_ShootToSaved(benchmark::State& state) {
    shoot_to_saved(state, false);
}

// The same rounds with the options file saved beside each, as the node keeps its photo numbers.
void BM_ShootToSavedWithNumberingSave(benchmark::State& state) {
    shoot_to_saved(state, true);
}

BENCHMARK(BM_TriggerSpread)->Arg(8)->Arg(40)->Arg(100)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_TriggerSpread,
                  {.row = "8",
                   .counter = "spread_vs_bare",
                   .reference = "N bare threads released from their latches by releaseAllLatches(0)",
                   .goal = "<= 1.5"});
QM_BENCH_HEADLINE(BM_TriggerSpread,
                  {.row = "40",
                   .counter = "spread_vs_bare",
                   .reference = "N bare threads released from their latches by releaseAllLatches(0)",
                   .goal = "<= 1.5"});
QM_BENCH_HEADLINE(BM_TriggerSpread,
                  {.row = "100",
                   .counter = "server_spread_us",
                   .reference = "microseconds from the first to the last of 100 cameras released (bare latch threads beside it)",
                   .goal = "<= 5000"});
BENCHMARK(BM_ShootAll)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(15)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(
    BM_ShootAll,
    {.row = "100",
     .counter = "server_spread_us",
     .reference =
         "microseconds from the first to the last InitiateCapture of 100 cameras (a bare loop beside it)",
     .goal = "<= 1000"});
QM_BENCH_HEADLINE(
    BM_ShootAll,
    {.row = "1000",
     .counter = "server_spread_us",
     .reference =
         "microseconds from the first to the last InitiateCapture of 1000 cameras (a bare loop beside it)",
     .goal = "<= 5000"});
BENCHMARK(BM_IdleRequestToReply)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_IdleRequestToReply,
                  {.counter = "p50_vs_bare",
                   .reference = "a bare message node sleeping in msg_poll without a limit, acknowledging the same request",
                   .goal = "<= 1.5"});
BENCHMARK(BM_ShootToSaved)->Arg(1)->Arg(25)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_ShootToSaved, {.row = "25",
                                    .counter = "saved_vs_write_hash",
                                    .reference = "write + fdatasync + hash of the same bytes on 4 threads",
                                    .goal = "<= 1.5"});
QM_BENCH_HEADLINE(BM_ShootToSaved, {.row = "1",
                                    .counter = "saved_vs_write_hash",
                                    .reference = "write + fdatasync + hash of the same bytes on 4 threads",
                                    .goal = "none"});
BENCHMARK(BM_ShootToSavedWithNumberingSave)
    ->Arg(1)
    ->Arg(25)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_ShootToSavedWithNumberingSave,
                  {.row = "25",
                   .counter = "saved_vs_write_hash",
                   .reference = "write + fdatasync + hash of the same bytes on 4 threads",
                   .goal = "<= 1.5"});
QM_BENCH_HEADLINE(BM_ShootToSavedWithNumberingSave,
                  {.row = "1",
                   .counter = "saved_vs_write_hash",
                   .reference = "write + fdatasync + hash of the same bytes on 4 threads",
                   .goal = "none"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
