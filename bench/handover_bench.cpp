// One hand-over of a device to a download thread and back, as the transport manager makes it for
// every download (pin, DownloadInternal request, the pool thread's lookup, an empty download, ack,
// unpin), next to a bare request and header-only ack between a node of the benchmark thread and a
// node served by another thread (as in msgnode_bench.cpp). Both sides run batches of 100 round
// trips, alternating which goes first. Counters: "ours_us" and "ref_us" per round trip, "ratio"
// (the median of the per-batch ratios of our time to the reference's; goal: at most 1.5) and the
// machine load.

#include "qm/cameratransport/trdevice.h"
#include "qm/cameratransport/trmanager.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int BATCH = 100;
constexpr qm::u16 MSG_Ping = 2001;

// The reference: a node on another thread that acks every request with a header.
class NodeServer {
public:
    NodeServer() {
        qm::msgnode_init(m_node);
        m_thread = std::thread([this] {
            qm::context_init();
            auto ack = [](qm::msgnode_t& node, const qm::msg_t* msg, void*) {
                qm::msgnode_send_ack(node, msg, nullptr);
            };
            qm::msgnode_attach(m_node, ack, nullptr);
            while (!qm::msg_quit_requested())
                qm::msg_poll(1, qm::TimeUnit::Infinite);
            qm::msgnode_detach(m_node);
            qm::context_term();
        });
        qm::msgnode_wait_attached(qm::msgnode_id(m_node), 10, qm::TimeUnit::Seconds);
    }
    ~NodeServer() {
        qm::msg_send_eom(qm::msgnode_id(m_node));
        m_thread.join();
        qm::msgnode_term(m_node);
    }
    qm::u32 id() const { return qm::msgnode_id(m_node); }

private:
    qm::msgnode_t m_node;
    std::thread m_thread;
};

struct NodeClient {
    qm::msgnode_t node;
    qm::u32 replies = 0;

    NodeClient() {
        qm::msgnode_init(node);
        auto on_reply = [](qm::msgnode_t&, const qm::msg_t*, void* ctx) {
            static_cast<NodeClient*>(ctx)->replies++;
        };
        qm::msgnode_attach(node, on_reply, this);
    }
    ~NodeClient() {
        qm::msgnode_detach(node);
        qm::msgnode_term(node);
    }
    bool round_trip(qm::u32 server) {
        qm::msg_t request;
        std::memset(&request, 0, sizeof(request));
        request.marker = qm::MSG_MARKER;
        request.num_bytes = sizeof(qm::msg_t);
        request.msg_id = MSG_Ping;
        const qm::u32 before = replies;
        if (!qm::msgnode_send_request(node, server, 1, &request)) return false;
        while (replies == before)
            qm::msg_poll(1, qm::TimeUnit::Infinite);
        return true;
    }
};

void BM_DownloadHandOver(benchmark::State& state) {
    qm::context_init();
    qm::log_set_level(qm::LOGLEVEL_Info, qm::LOGCATEGORY_Camera, false);
    {
        qm::Config backend;
        backend.bind(qm::string_make("qmcamera.transport_backend"), qm::string_make("USB"));
        backend.setValue(qm::string_make("ICC")); // no USB bus is opened for the benchmark
        backend.unbind();
    }
    qm::trmanager_t* manager = qm::trmanager_create();
    qm::trmanager_open(manager);
    // A device record that is never opened: the hand-over and its empty download are the work.
    qm::trdevice_t device{};
    qm::trdevice_create(device);
    qm::pnpid_t& id = qm::trdevice_transport(device).pnpid;
    id.type = qm::TRANSPORTTYPE_Test;
    id.port = 0;
    qm::string_copy_cstr(id.path, "bench");

    NodeServer server;
    NodeClient client;
    auto ours = [&] {
        for (int i = 0; i < BATCH; ++i) {
            if (!qm::trmanager_dispatch_download(manager, device)) return false;
            while (!qm::trdevice_is_available(device))
                qm::msg_poll(1, qm::TimeUnit::Infinite);
        }
        return true;
    };
    auto reference = [&] {
        for (int i = 0; i < BATCH; ++i) {
            if (!client.round_trip(server.id())) return false;
        }
        return true;
    };

    if (!ours() || !reference()) { // the first pass also starts the download thread
        state.SkipWithError("a round trip failed");
    } else {
        double ours_ns = 0, ref_ns = 0;
        std::vector<double> ratios;
        bool ours_first = true;
        for (auto _ : state) {
            double round[2] = {0, 0};
            for (int pass = 0; pass < 2; ++pass) {
                const bool run_ours = (pass == 0) == ours_first;
                const auto start = bench_clock::now();
                const bool ok = run_ours ? ours() : reference();
                round[run_ours ? 0 : 1] =
                    std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
                if (!ok) {
                    state.SkipWithError("a round trip failed");
                    break;
                }
            }
            ours_first = !ours_first;
            ours_ns += round[0];
            ref_ns += round[1];
            if (round[1] > 0) ratios.push_back(round[0] / round[1]);
        }
        const double n = double(state.iterations()) * BATCH;
        state.counters["ours_us"] = n > 0 ? ours_ns / n / 1e3 : 0;
        state.counters["ref_us"] = n > 0 ? ref_ns / n / 1e3 : 0;
        state.counters["ratio"] = qm::bench::median(ratios);
        qm::bench::report_load(state);
    }

    qm::trmanager_close(manager);
    qm::trmanager_free(manager);
    qm::trdevice_drain(device);
    qm::trdevice_release(device);
    qm::context_term();
}

BENCHMARK(BM_DownloadHandOver)->Unit(benchmark::kMillisecond)->MinTime(2.0);
QM_BENCH_HEADLINE(BM_DownloadHandOver,
                  {.counter = "ratio",
                   .reference = "a bare request and header-only ack between two threads' nodes",
                   .goal = "<= 1.5"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
