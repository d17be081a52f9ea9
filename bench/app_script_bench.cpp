// SetConfig round trips of a Python script run inside a headless node (`orvanta6 -c -a -r <script>`,
// started by this program in a temporary home) through the built-in module apphooks
// (send_request, then recv_reply), next to the same SetConfig texts sent by a pyzmq REQ client
// (the system's python3.11, the interpreter the node embeds, in a process of its own) to the same
// node's API endpoint.
//  - Both sides run the same Python loop, generated here: the request text is built first, then
//    time.perf_counter_ns() is read around the send and the reply only. Each side reports its
//    per-request times back to this program over a ZeroMQ PAIR socket of its own (its endpoint is
//    written into the script), outside the timed part.
//  - BM_ScriptRoundTrip: one batch of requests per side and iteration, alternating which side goes
//    first; repeated. Counters: p50 and p99 of each side in microseconds, "p50_vs_client" and
//    "p99_vs_client" (goal: p50_vs_client at most 1), "failed" (replies without
//    "msg_result": true) and the machine load.
// The run fails when the node's script or the client does not report in.

#include "bench_support.h"
#include "node_support.h"

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qm::bench::bench_clock;
using qm::bench::Child;
using qm::bench::Node;
using qm::bench::percentile;

// Requests per side in one benchmark iteration.
constexpr int k_batch = 25;

// The loop both sides run, inside the one function a script's work lives in (a node's script does
// not see its own top-level names from a function). round_trip(text) returns the reply text or
// None; alive() says whether to go on waiting for commands. Commands on the PAIR socket:
// "run <count> <first sequence number>" answered by "done <failed> <ns> <ns> ..." or "lost <failed>",
// and "quit".
const char* k_driver = R"PY(
    import os
    import time
    import zmq

    def drive(control, round_trip, alive):
        parent = os.getppid()
        context = zmq.Context.instance()
        pipe = context.socket(zmq.PAIR)
        pipe.setsockopt(zmq.LINGER, 0)
        pipe.connect(control)
        pipe.send_string("ready")
        while alive() and os.getppid() == parent:
            if not pipe.poll(100):
                continue
            command = pipe.recv_string().split()
            if not command or command[0] != "run":
                break
            count, first = int(command[1]), int(command[2])
            times = []
            failed = 0
            lost = False
            for index in range(count):
                seq = first + index
                text = ('{"msg_type": "Request", "msg_id": "SetConfig", "msg_seq_num": %d, '
                        '"msg_user_id": 1, "ConfigKey": "qmbench.value", "ConfigValue": "%d"}' % (seq, seq))
                start = time.perf_counter_ns()
                reply = round_trip(text)
                times.append(time.perf_counter_ns() - start)
                if reply is None:
                    lost = True
                    break
                if '"msg_result": true' not in reply:
                    failed += 1
            if lost:
                pipe.send_string("lost %d" % failed)
            else:
                pipe.send_string("done %d %s" % (failed, " ".join(str(ns) for ns in times)))
        pipe.close()
)PY";

// The script the node runs: its requests go through apphooks.
std::string node_script(const std::string& control) {
    return std::string("def qm_script_bench():\n    import apphooks\n") + k_driver +
           R"PY(
    def round_trip(text):
        apphooks.send_request(text)
        return apphooks.recv_reply()

    drive(")PY" + control + R"PY(", round_trip, apphooks.check_status)


qm_script_bench()
)PY";
}

// The client: the same loop with a pyzmq REQ socket on the node's API endpoint.
std::string client_script(const std::string& control, const std::string& server) {
    return std::string("def qm_client_bench():\n") + k_driver + R"PY(
    requests = zmq.Context.instance().socket(zmq.REQ)
    requests.setsockopt(zmq.LINGER, 0)
    requests.setsockopt(zmq.RCVTIMEO, 5000)
    requests.connect(")PY" + server + R"PY(")

    def round_trip(text):
        requests.send_string(text)
        try:
            return requests.recv_string()
        except zmq.Again:
            return None

    drive(")PY" + control + R"PY(", round_trip, lambda: True)
    requests.close()


qm_client_bench()
)PY";
}

// This program's end of one side's PAIR socket, bound to a loopback port of the system's choosing.
class Control {
public:
    explicit Control(void* context) {
        m_socket = zmq_socket(context, ZMQ_PAIR);
        const int linger = 0;
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        if (zmq_bind(m_socket, "tcp://127.0.0.1:*") == 0) {
            char name[256] = {};
            size_t size = sizeof(name);
            if (zmq_getsockopt(m_socket, ZMQ_LAST_ENDPOINT, name, &size) == 0) endpoint = name;
        }
    }
    ~Control() { zmq_close(m_socket); }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool send(const std::string& text) { return zmq_send(m_socket, text.data(), text.size(), 0) >= 0; }

    // The next text within the time; false when none came.
    bool receive(std::string& text, int timeoutMs) {
        zmq_pollitem_t item{m_socket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutMs) <= 0) return false;
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        const int size = zmq_msg_recv(&msg, m_socket, 0);
        if (size >= 0) text.assign(static_cast<const char*>(zmq_msg_data(&msg)), size_t(size));
        zmq_msg_close(&msg);
        return size >= 0;
    }

    // Asks for a batch and adds its per-request times (microseconds) to times and its failed
    // replies to failed; false when the batch did not come back whole.
    bool run(int count, unsigned first, std::vector<double>& times, long& failed) {
        if (!send("run " + std::to_string(count) + " " + std::to_string(first))) return false;
        std::string reply;
        if (!receive(reply, 60000)) return false;
        std::istringstream words(reply);
        std::string word;
        long batch_failed = 0;
        if (!(words >> word >> batch_failed) || word != "done") return false;
        failed += batch_failed;
        int got = 0;
        long long ns = 0;
        while (words >> ns) {
            times.push_back(double(ns) / 1000.0);
            got++;
        }
        return got == count;
    }

    std::string endpoint;

private:
    void* m_socket = nullptr;
};

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return bool(file);
}

// The node with its script, the client and their control sockets, started once.
struct Shared {
    void* context = nullptr;
    std::string folder;
    std::unique_ptr<Control> script_control;
    std::unique_ptr<Control> client_control;
    std::unique_ptr<Node> node;
    std::unique_ptr<Child> client;
    unsigned seq = 1;
    bool ready = false;
};
Shared g_shared;

bool start_shared() {
    g_shared.context = zmq_ctx_new();
    g_shared.folder = qm::bench::make_temp_folder("orvanta-script-bench");
    g_shared.script_control = std::make_unique<Control>(g_shared.context);
    g_shared.client_control = std::make_unique<Control>(g_shared.context);
    if (g_shared.folder.empty() || g_shared.script_control->endpoint.empty() ||
        g_shared.client_control->endpoint.empty()) {
        std::fprintf(stderr, "no temporary folder or control endpoints\n");
        return false;
    }
    const std::string script = g_shared.folder + "/script_roundtrip.py";
    const std::string client = g_shared.folder + "/client_roundtrip.py";
    if (!write_file(script, node_script(g_shared.script_control->endpoint))) return false;
    g_shared.node = std::make_unique<Node>(false, std::vector<std::string>{"-r", script});
    if (!write_file(client, client_script(g_shared.client_control->endpoint, g_shared.node->server)))
        return false;
    g_shared.client = std::make_unique<Child>(std::vector<std::string>{QM_PYTHON3, "-I", client},
                                              std::vector<std::string>{}, g_shared.folder + "/client.log");
    std::string text;
    if (!g_shared.script_control->receive(text, 60000) || text != "ready") {
        std::fprintf(stderr, "the node's script did not report in (log: %s/node.log)\n",
                     g_shared.node->home().c_str());
        return false;
    }
    if (!g_shared.client_control->receive(text, 60000) || text != "ready") {
        std::fprintf(stderr, "the client did not report in (log: %s/client.log)\n", g_shared.folder.c_str());
        return false;
    }
    // Warm up both paths (imports, connections, the node's first answers).
    std::vector<double> ignored;
    long failed = 0;
    for (int round = 0; round < 4; ++round) {
        if (!g_shared.script_control->run(k_batch, g_shared.seq, ignored, failed) ||
            !g_shared.client_control->run(k_batch, g_shared.seq + k_batch, ignored, failed)) {
            std::fprintf(stderr, "the warm-up failed (logs: %s/node.log, %s/client.log)\n",
                         g_shared.node->home().c_str(), g_shared.folder.c_str());
            return false;
        }
        g_shared.seq += 2 * k_batch;
    }
    g_shared.ready = true;
    return true;
}

void stop_shared() {
    if (g_shared.script_control) g_shared.script_control->send("quit");
    if (g_shared.client_control) g_shared.client_control->send("quit");
    g_shared.client.reset();
    g_shared.node.reset();
    g_shared.script_control.reset();
    g_shared.client_control.reset();
    if (!g_shared.folder.empty()) {
        std::remove((g_shared.folder + "/script_roundtrip.py").c_str());
        std::remove((g_shared.folder + "/client_roundtrip.py").c_str());
        std::remove((g_shared.folder + "/client.log").c_str());
        rmdir(g_shared.folder.c_str());
    }
    if (g_shared.context) zmq_ctx_term(g_shared.context);
}

void BM_ScriptRoundTrip(benchmark::State& state) {
    if (!g_shared.ready) {
        state.SkipWithError("the node's script or the client is not running");
        return;
    }
    std::vector<double> script_us;
    std::vector<double> client_us;
    long failed = 0;
    bool script_first = true;
    for (auto _ : state) {
        const size_t script_before = script_us.size();
        for (int pass = 0; pass < 2; ++pass) {
            const bool run_script = (pass == 0) == script_first;
            const bool ok = run_script
                                ? g_shared.script_control->run(k_batch, g_shared.seq, script_us, failed)
                                : g_shared.client_control->run(k_batch, g_shared.seq, client_us, failed);
            g_shared.seq += k_batch;
            if (!ok) {
                state.SkipWithError(run_script ? "the node's script lost a reply" : "the client lost a reply");
                return;
            }
        }
        script_first = !script_first;
        double batch_us = 0;
        for (size_t i = script_before; i < script_us.size(); ++i) batch_us += script_us[i];
        state.SetIterationTime(batch_us / 1e6);
    }
    const double script50 = percentile(script_us, 0.5);
    const double client50 = percentile(client_us, 0.5);
    const double script99 = percentile(script_us, 0.99);
    const double client99 = percentile(client_us, 0.99);
    state.counters["script_p50_us"] = script50;
    state.counters["script_p99_us"] = script99;
    state.counters["client_p50_us"] = client50;
    state.counters["client_p99_us"] = client99;
    state.counters["p50_vs_client"] = client50 > 0 ? script50 / client50 : 0;
    state.counters["p99_vs_client"] = client99 > 0 ? script99 / client99 : 0;
    state.counters["failed"] = double(failed);
    state.SetLabel("SetConfig, " + std::to_string(k_batch) + " per side and round (goal p50_vs_client <= 1)");
    qm::bench::report_load(state);
}
BENCHMARK(BM_ScriptRoundTrip)
    ->Iterations(80)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_ScriptRoundTrip,
                  {.counter = "p50_vs_client",
                   .reference = "the same SetConfig from a pyzmq REQ client to the same node",
                   .goal = "<= 1"});

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    start_shared();
    const int status = qm::bench::run_benchmarks(argc, argv);
    stop_shared();
    return status;
}
