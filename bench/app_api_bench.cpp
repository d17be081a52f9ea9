// The external API of a running headless node (`orvanta6 -c -a`, started by this program in a
// temporary home with endpoints of its own), next to raw libzmq doing the same transport work.
//  - BM_ApiRoundTrip/SetConfig and /SetSequenceNum: one JSON request on a libzmq REQ socket and its
//    reply: SetConfig is answered by the API itself, SetSequenceNum goes through the grid to the
//    camera thread and back. Next to a raw REQ/REP echo of the same text over TCP loopback, answered
//    by a thread of this program. The two alternate, one round trip each. Counters: p50 and p99 of
//    each in microseconds and "p50_vs_raw" / "p99_vs_raw" (goal: p50 at most 3 for SetConfig, at
//    most 6 for SetSequenceNum); "failed" counts replies with "msg_result": false.
//  - BM_IdleCpu: a node with the API and grid networking on (`orvanta6 -c -a -g`), left idle, next
//    to a bare Qt event loop waking every 16 ms (this program started again with --bare-loop); both
//    run through the same windows and their CPU time is read from /proc (every thread's schedstat).
//    Counters: percent of one core of each and "node_pct" (goal: at most 2).
// The run fails when the node does not answer.

#include "bench_support.h"
#include "node_support.h"

#include <QCoreApplication>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qm::bench::bench_clock;
using qm::bench::Child;
using qm::bench::endpoint;
using qm::bench::free_port;
using qm::bench::Node;
using qm::bench::percentile;
using qm::bench::Requester;

const char* g_self = nullptr;

// Nanoseconds the process's threads have run (the first figure of each thread's schedstat).
long long cpu_ns(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        long long ns = 0;
        if (stat >> ns) total += ns;
    }
    closedir(dir);
    return total;
}

// A raw REP socket on a thread of its own that sends every text back.
class Echo {
public:
    explicit Echo(void* context) {
        m_socket = zmq_socket(context, ZMQ_REP);
        const int linger = 0;
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        server = endpoint(free_port());
        zmq_bind(m_socket, server.c_str());
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                zmq_pollitem_t item{m_socket, 0, ZMQ_POLLIN, 0};
                if (zmq_poll(&item, 1, 50) <= 0) continue;
                zmq_msg_t msg;
                zmq_msg_init(&msg);
                if (zmq_msg_recv(&msg, m_socket, 0) >= 0) zmq_msg_send(&msg, m_socket, 0);
                zmq_msg_close(&msg);
            }
            zmq_close(m_socket);
        });
    }
    ~Echo() {
        m_stop.store(true);
        m_thread.join();
    }
    std::string server;

private:
    void* m_socket = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

// The node every round-trip benchmark talks to, started once.
struct Shared {
    void* context = nullptr;
    std::unique_ptr<Node> node;
    std::unique_ptr<Echo> echo;
    bool ready = false;
};
Shared g_shared;

bool start_shared() {
    g_shared.context = zmq_ctx_new();
    g_shared.node = std::make_unique<Node>(false);
    g_shared.echo = std::make_unique<Echo>(g_shared.context);
    Requester probe(g_shared.context, g_shared.node->server);
    const std::string ping = "{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\", \"msg_seq_num\": 0, "
                             "\"msg_user_id\": 0, \"ConfigKey\": \"qmbench.ready\", \"ConfigValue\": \"1\"}";
    const auto deadline = bench_clock::now() + std::chrono::seconds(60);
    std::string reply;
    while (bench_clock::now() < deadline) {
        if (probe.roundTrip(ping, reply, 500)) {
            g_shared.ready = true;
            return true;
        }
    }
    std::fprintf(stderr, "the node did not answer on %s (log: %s/node.log)\n", g_shared.node->server.c_str(),
                 g_shared.node->home().c_str());
    return false;
}

void stop_shared() {
    g_shared.echo.reset();
    g_shared.node.reset();
    if (g_shared.context) zmq_ctx_term(g_shared.context);
}

std::string request_text(int which, unsigned seq) {
    if (which == 0)
        return "{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\", \"msg_seq_num\": " +
               std::to_string(seq) +
               ", \"msg_user_id\": 1, \"ConfigKey\": \"qmbench.value\", \"ConfigValue\": \"" +
               std::to_string(seq) + "\"}";
    return "{\"msg_type\": \"Request\", \"msg_id\": \"SetSequenceNum\", \"msg_seq_num\": " +
           std::to_string(seq) +
           ", \"msg_user_id\": 1, \"PhotoSequenceNum\": " + std::to_string(seq % 100000) + "}";
}

void BM_ApiRoundTrip(benchmark::State& state) {
    if (!g_shared.ready) {
        state.SkipWithError("the node is not running");
        return;
    }
    const int which = int(state.range(0));
    Requester ours(g_shared.context, g_shared.node->server);
    Requester raw(g_shared.context, g_shared.echo->server);
    std::vector<double> ours_us;
    std::vector<double> raw_us;
    unsigned seq = 1;
    long failed = 0;
    for (auto _ : state) {
        const std::string text = request_text(which, seq++);
        double round[2] = {0, 0};
        for (int pass = 0; pass < 2; ++pass) {
            const bool run_ours = (pass == 0) == (seq % 2 == 0);
            std::string reply;
            const auto start = bench_clock::now();
            const bool ok = (run_ours ? ours : raw).roundTrip(text, reply, 5000);
            round[run_ours ? 0 : 1] =
                std::chrono::duration<double, std::micro>(bench_clock::now() - start).count();
            if (!ok) {
                state.SkipWithError(run_ours ? "the node's reply went missing" : "the echo went missing");
                return;
            }
            if (run_ours && reply.find("\"msg_result\": true") == std::string::npos) failed++;
        }
        ours_us.push_back(round[0]);
        raw_us.push_back(round[1]);
        state.SetIterationTime(round[0] / 1e6);
    }
    const double ours50 = percentile(ours_us, 0.5);
    const double raw50 = percentile(raw_us, 0.5);
    const double ours99 = percentile(ours_us, 0.99);
    const double raw99 = percentile(raw_us, 0.99);
    state.counters["ours_p50_us"] = ours50;
    state.counters["ours_p99_us"] = ours99;
    state.counters["raw_p50_us"] = raw50;
    state.counters["raw_p99_us"] = raw99;
    state.counters["p50_vs_raw"] = raw50 > 0 ? ours50 / raw50 : 0;
    state.counters["p99_vs_raw"] = raw99 > 0 ? ours99 / raw99 : 0;
    state.counters["failed"] = double(failed);
    state.SetLabel(which == 0 ? "SetConfig (goal p50_vs_raw <= 3)" : "SetSequenceNum (goal p50_vs_raw <= 6)");
    qm::bench::report_load(state);
}
BENCHMARK(BM_ApiRoundTrip)->Arg(0)->Arg(1)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_ApiRoundTrip,
                  {.row = "0",
                   .counter = "p50_vs_raw",
                   .reference = "a raw libzmq REQ/REP echo of the same text over tcp loopback",
                   .goal = "<= 3"});
QM_BENCH_HEADLINE(BM_ApiRoundTrip,
                  {.row = "1",
                   .counter = "p50_vs_raw",
                   .reference = "a raw libzmq REQ/REP echo of the same text over tcp loopback",
                   .goal = "<= 6"});

void BM_IdleCpu(benchmark::State& state) {
    void* context = zmq_ctx_new();
    Node node(true);
    Child bare({g_self, "--bare-loop"}, {}, "/dev/null");
    // Wait until the node answers, then let both settle.
    bool answered = false;
    {
        Requester probe(context, node.server);
        const std::string ping =
            "{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\", \"msg_seq_num\": 0, "
            "\"msg_user_id\": 0, \"ConfigKey\": \"qmbench.ready\", \"ConfigValue\": \"1\"}";
        std::string reply;
        const auto deadline = bench_clock::now() + std::chrono::seconds(60);
        while (!answered && bench_clock::now() < deadline)
            answered = probe.roundTrip(ping, reply, 500);
    }
    zmq_ctx_term(context);
    if (!answered) {
        state.SkipWithError("the node did not answer");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double node_total = 0;
    double bare_total = 0;
    double seconds_total = 0;
    for (auto _ : state) {
        const long long node_start = cpu_ns(node.pid());
        const long long bare_start = cpu_ns(bare.pid());
        const auto start = bench_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double seconds = qm::bench::seconds_since(start);
        const long long node_end = cpu_ns(node.pid());
        const long long bare_end = cpu_ns(bare.pid());
        if (node_start < 0 || node_end < 0 || bare_start < 0 || bare_end < 0) {
            state.SkipWithError("a process ended");
            return;
        }
        node_total += double(node_end - node_start) / 1e9;
        bare_total += double(bare_end - bare_start) / 1e9;
        seconds_total += seconds;
        state.SetIterationTime(seconds);
    }
    const double node_pct = seconds_total > 0 ? 100.0 * node_total / seconds_total : 0;
    const double bare_pct = seconds_total > 0 ? 100.0 * bare_total / seconds_total : 0;
    state.counters["node_pct"] = node_pct;
    state.counters["bare_loop_pct"] = bare_pct;
    state.counters["node_vs_bare"] = bare_pct > 0 ? node_pct / bare_pct : 0;
    state.SetLabel("percent of one core (goal node_pct <= 2)");
    qm::bench::report_load(state);
}
BENCHMARK(BM_IdleCpu)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
QM_BENCH_HEADLINE(BM_IdleCpu,
                  {.counter = "node_pct",
                   .reference = "percent of one core; beside it a bare Qt event loop waking every 16 ms",
                   .goal = "<= 2"});

// The reference of BM_IdleCpu: a Qt event loop with a timer every 16 ms that does nothing.
int bare_loop(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [] {});
    timer.start(16);
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    g_self = argv[0];
    if (argc > 1 && std::strcmp(argv[1], "--bare-loop") == 0) return bare_loop(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    start_shared();
    const int status = qm::bench::run_benchmarks(argc, argv);
    stop_shared();
    return status;
}
