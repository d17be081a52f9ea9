// The Shoot fan-out of the grid: grid_shoot of all cameras on the grid's thread, with the local node
// served by a stand-in camera thread (a message node on a thread of its own that acknowledges every
// request) and 8 Ready network nodes whose send functions only count (their requests are answered
// between measurements, as the peers would). Measured from the call until the stand-in's handler
// sees the Shoot; on that road lie the action's log line, the batch check on the catalogue's 12
// Ready cameras, the build and the send filter; the sends to the network nodes follow the local one.
// Reference in the same round: one bare msgnode_send_request of the same Shoot bytes from the grid's
// message node to the stand-in, until its handler sees it. Before each side the stand-in is given
// time to fall asleep in its poll, where a camera thread waits; the two sides alternate which goes
// first. Counters: "ratio" (median of per-round ratios; goal at most 1.5), the medians of both
// sides and of the whole grid_shoot call, "sent_network" and "seen_local" per round (8 and 1: all
// nine sent), the machine load. After the rounds, the action's own log line ("SHOOT: multiple
// cameras" at Info, written as every log line is) is timed alone as many times, each after the same
// settling as a round (whoever reads standard output has gone back to sleep, as before a Shoot):
// "line_median_us", and "floor_ratio", the ratio a fan-out would have whose only cost beyond the bare
// send is that line ((reference + line) / reference, medians). Timed alone the same way, everything
// the action does before its first send (the line, the batch check, the build of the Shoot):
// "before_send_median_us", and "before_send_floor_ratio", the ratio a fan-out would have whose only
// cost beyond the bare send is that work.

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qm;
using bench_clock = std::chrono::steady_clock;

constexpr int kNetworkNodes = 8;
constexpr int kCameras = 12;

std::atomic<u64> g_network_sends{0};
// The requests sent to network nodes, answered between measurements as the peers would answer.
std::vector<std::pair<msgsocket_t*, msg_t>> g_unanswered;

bool counting_send(msgsocket_t& socket, const msg_t* msg, void*) {
    g_network_sends.fetch_add(1, std::memory_order_relaxed);
    g_unanswered.emplace_back(&socket, *msg);
    return true;
}

// The stand-in camera thread: notes when each Shoot reaches its handler and acknowledges it.
class StandIn {
public:
    StandIn() {
        m_thread = std::thread([this] { run(); });
        while (!m_ready.load())
            std::this_thread::yield();
    }
    ~StandIn() {
        msg_send_eom(m_id.load());
        m_thread.join();
    }
    u32 id() const { return m_id.load(); }
    u64 seen() const { return m_seen.load(std::memory_order_acquire); }
    bench_clock::time_point last() const {
        return bench_clock::time_point(bench_clock::duration(m_when.load()));
    }

private:
    static void handle(msgnode_t& node, const msg_t* msg, void* user) {
        auto* self = static_cast<StandIn*>(user);
        if (msg_type(msg) != MSGTYPE_Request) return;
        if (msg_id(msg) == CAMMSG_Shoot) {
            self->m_when.store(bench_clock::now().time_since_epoch().count());
            self->m_seen.fetch_add(1, std::memory_order_release);
        }
        msgnode_send_ack(node, msg, nullptr);
    }
    void run() {
        context_init();
        {
            msgnode_t node{};
            msgnode_init(node);
            msgnode_attach(node, handle, this);
            m_id.store(node.id);
            m_ready.store(true);
            while (!msg_quit_requested())
                msg_poll(100, TimeUnit::Milliseconds);
            msgnode_detach(node);
            msgnode_term(node);
        }
        context_term();
    }

    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    std::atomic<u32> m_id{0};
    std::atomic<u64> m_seen{0};
    std::atomic<bench_clock::rep> m_when{0};
};

struct Rig {
    std::string folder;
    std::unique_ptr<grid_t> grid;
    std::unique_ptr<StandIn> camera;
    std::vector<u8> shoot; // the bytes of the Shoot the action builds

    bool start() {
        folder = bench::make_temp_folder("qm-grid-shoot-bench");
        SchemaContext schema(false);
        if (folder.empty() || !schema.open(String((folder + "/catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema()))
            return false;
        camera = std::make_unique<StandIn>();
        grid = std::make_unique<grid_t>();
        grid_open(*grid);
        grid_node_connect(*grid, grid->local_node, string_make("thread"), camera->id(), nullptr, nullptr,
                          nullptr);
        for (int n = 0; n < kNetworkNodes; ++n) {
            const std::string address = "10.0.0." + std::to_string(n + 2);
            gridnode_t* node = grid_network_node(*grid, String(address.c_str()), true);
            if (!node) return false;
            grid_node_connect(*grid, node, String(("tcp://" + address + ":54443").c_str()), 0, counting_send,
                              nullptr, node);
        }
        // The studio at work: every node and camera Ready, all on one batch (the check sends nothing).
        std::string sql = "BEGIN; UPDATE nodes SET status = 'Ready' WHERE is_network = 1;"
                          "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');";
        for (int c = 1; c <= kCameras; ++c)
            sql += "INSERT INTO cameras (camera_model_id, uuid, serial_number, status, batch_num) VALUES (1, "
                   "'Canon|EOS R5|" +
                   std::to_string(c) + "', '" + std::to_string(c) + "', 'Ready', 4);";
        sql += "COMMIT;";
        if (!SchemaContext().connection().execute(String(sql.c_str()))) return false;
        return build(&shoot);
    }
    // Builds the Shoot the action builds, in the grid's builder; its bytes into `bytes` when given.
    bool build(std::vector<u8>* bytes) {
        CameraSelection all;
        all.mode = CAMERASELECTION_All;
        msgbuilder_lock(grid->builder);
        msg_t* built = nullptr;
        const bool ok = grid_msg_begin(*grid, grid->builder, CAMMSG_Shoot) &&
                        grid_write_camera_selection(*grid, grid->builder, all) &&
                        msgbuilder_add_s64(grid->builder, GRIDFIELD_BulbTimer, -1) &&
                        msgbuilder_add_str(grid->builder, CAMFIELD_PhotoOrigin, string_make("ui")) &&
                        grid_msg_end(*grid, grid->builder, MSGTYPE_Request, &built);
        if (ok && bytes)
            bytes->assign(reinterpret_cast<const u8*>(built),
                          reinterpret_cast<const u8*>(built) + msg_num_bytes(built));
        msgbuilder_unlock(grid->builder);
        return ok;
    }
    void stop() {
        if (grid) {
            settle();
            for (gridnode_t* node : grid->nodes)
                if (node->num_connections > 0) grid_node_disconnect(*grid, node);
            grid_close(*grid);
            grid.reset();
        }
        camera.reset();
        msg_poll(0, TimeUnit::Milliseconds);
        SchemaContext(false).close();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    // Between measurements, untimed: the stand-in's acknowledgements are served on the grid's thread,
    // the network nodes answer what was sent to them, and
    // the stand-in is given time to go back to sleep in its poll, where a camera thread waits.
    void settle() {
        msg_poll(0, TimeUnit::Milliseconds);
        for (auto& [socket, request] : g_unanswered) {
            msg_t answer{};
            answer.marker = MSG_MARKER;
            answer.num_bytes = sizeof(msg_t);
            answer.msg_id = request.msg_id;
            answer.msg_type = MSGTYPE_Reply;
            answer.seq_num = request.seq_num;
            answer.user_id = request.user_id;
            answer.dst_id = request.src_id;
            msgsocket_forward(*socket, request.src_id, &answer);
        }
        g_unanswered.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        msg_poll(0, TimeUnit::Milliseconds);
    }
    // Waits for the stand-in to see one more Shoot; the seconds from `start` to the moment it did.
    bool waitSeen(u64 before, bench_clock::time_point start, double& seconds) {
        const auto give_up = bench_clock::now() + std::chrono::seconds(10);
        while (camera->seen() == before) {
            if (bench_clock::now() > give_up) return false;
        }
        seconds = std::chrono::duration<double>(camera->last() - start).count();
        settle();
        return true;
    }
};

void BM_ShootFanOut(benchmark::State& state) {
    Rig rig;
    if (!rig.start()) {
        rig.stop();
        state.SkipWithError("the grid and its nodes were not set up");
        return;
    }
    CameraSelection all;
    all.mode = CAMERASELECTION_All;
    u64 rounds = 0;
    u64 network = 0;
    u64 local = 0;
    std::vector<double> oursTimes, refTimes, callTimes;
    auto ours = [&](double& seconds) {
        const u64 before = rig.camera->seen();
        const u64 sendsBefore = g_network_sends.load();
        const auto start = bench_clock::now();
        grid_shoot(*rig.grid, all);
        callTimes.push_back(bench::seconds_since(start));
        const bool ok = rig.waitSeen(before, start, seconds);
        oursTimes.push_back(seconds);
        network += g_network_sends.load() - sendsBefore;
        local += rig.camera->seen() - before;
        ++rounds;
        return ok;
    };
    auto reference = [&](double& seconds) {
        const u64 before = rig.camera->seen();
        std::vector<u8> bytes = rig.shoot;
        msg_t* msg = reinterpret_cast<msg_t*>(bytes.data());
        const auto start = bench_clock::now();
        if (!msgnode_send_request(rig.grid->msgnode, rig.camera->id(), 0, msg)) return false;
        const bool ok = rig.waitSeen(before, start, seconds);
        refTimes.push_back(seconds);
        return ok;
    };
    const bench::Rounds result = bench::run_rounds(state, ours, reference);
    if (!result.all_ok) state.SkipWithError("a Shoot did not reach the stand-in camera thread");
    state.counters["ratio"] = result.ratio;
    state.counters["ours_us"] = rounds ? result.ours_total / double(rounds) * 1e6 : 0;
    state.counters["ref_us"] = rounds ? result.reference_total / double(rounds) * 1e6 : 0;
    state.counters["ours_median_us"] = bench::median(oursTimes) * 1e6;
    state.counters["ref_median_us"] = bench::median(refTimes) * 1e6;
    state.counters["call_median_us"] = bench::median(callTimes) * 1e6;
    std::vector<double> lineTimes;
    lineTimes.reserve(oursTimes.size());
    for (size_t i = 0; i < oursTimes.size(); ++i) {
        rig.settle();
        const auto start = bench_clock::now();
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "SHOOT: multiple cameras");
        lineTimes.push_back(bench::seconds_since(start));
    }
    // Everything the action does before its first send, timed alone the same way: the line, the
    // batch check and the build of the Shoot.
    std::vector<double> beforeSendTimes;
    beforeSendTimes.reserve(oursTimes.size());
    for (size_t i = 0; i < oursTimes.size(); ++i) {
        rig.settle();
        const auto start = bench_clock::now();
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "SHOOT: multiple cameras");
        grid_sync_batch_num(*rig.grid);
        rig.build(nullptr);
        beforeSendTimes.push_back(bench::seconds_since(start));
    }
    const double lineMedian = bench::median(lineTimes);
    const double beforeSendMedian = bench::median(beforeSendTimes);
    const double refMedian = bench::median(refTimes);
    state.counters["line_median_us"] = lineMedian * 1e6;
    state.counters["floor_ratio"] = refMedian > 0 ? (refMedian + lineMedian) / refMedian : 0;
    state.counters["before_send_median_us"] = beforeSendMedian * 1e6;
    state.counters["before_send_floor_ratio"] =
        refMedian > 0 ? (refMedian + beforeSendMedian) / refMedian : 0;
    state.counters["sent_network"] = rounds ? double(network) / double(rounds) : 0;
    state.counters["seen_local"] = rounds ? double(local) / double(rounds) : 0;
    bench::report_load(state);
    rig.stop();
}
BENCHMARK(BM_ShootFanOut)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_ShootFanOut,
                  {.counter = "ratio",
                   .reference = "one bare msgnode_send_request of the same bytes to the stand-in",
                   .goal = "<= 1.5"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    qm::msg_register_names();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
