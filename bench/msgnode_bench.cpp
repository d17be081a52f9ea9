// Request -> reply round trip between two threads, three ways in the same loop:
//  - message nodes: a request from a node of the benchmark thread to a node served by another
//    thread (msg_poll), answered with a header-only ack;
//  - ZeroMQ inproc REQ/REP with a 64-byte message each way (the reference);
//  - a mutex and condition variable ping-pong (the floor of a blocking hand-over).
// Each round trip is timed on its own, in wall-clock time and in the CPU time of the whole process
// (both threads of the pair: a side that spins instead of sleeping shows here). Counters: p50 and
// p99 of each in microseconds, the mean CPU time per round trip ("<side>_cpu_us"), and
// "p50_vs_zmq" / "p99_vs_zmq" / "cpu_vs_zmq": the message nodes' figure divided by ZeroMQ's (goal:
// p50 at most 1.0), "p50_vs_condvar" likewise. The run fails when a reply does not match its
// request.

#include "qm/core/context.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <time.h>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr qm::u16 MSG_Ping = 2001;

qm::msg_t ping_header() {
    qm::msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.marker = qm::MSG_MARKER;
    msg.num_bytes = sizeof(qm::msg_t);
    msg.msg_id = MSG_Ping;
    return msg;
}

// ---- message nodes ----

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
    qm::u32 last_user = 0;
    bool last_nack = false;

    NodeClient() {
        qm::msgnode_init(node);
        auto on_reply = [](qm::msgnode_t&, const qm::msg_t* msg, void* ctx) {
            auto* c = static_cast<NodeClient*>(ctx);
            c->replies++;
            c->last_user = qm::msg_user_id(msg);
            c->last_nack = qm::msg_is_nack(msg);
        };
        qm::msgnode_attach(node, on_reply, this);
    }
    ~NodeClient() {
        qm::msgnode_detach(node);
        qm::msgnode_term(node);
    }
    bool round_trip(qm::u32 server, qm::u32 user) {
        qm::msg_t request = ping_header();
        const qm::u32 before = replies;
        if (!qm::msgnode_send_request(node, server, user, &request)) return false;
        while (replies == before)
            qm::msg_poll(1, qm::TimeUnit::Infinite);
        return last_user == user && !last_nack;
    }
};

// ---- ZeroMQ inproc REQ/REP ----

class ZmqPair {
public:
    ZmqPair() : m_ctx(zmq_ctx_new()) {
        m_rep = zmq_socket(m_ctx, ZMQ_REP);
        zmq_bind(m_rep, "inproc://msgnode-bench");
        m_req = zmq_socket(m_ctx, ZMQ_REQ);
        zmq_connect(m_req, "inproc://msgnode-bench");
        m_thread = std::thread([this] {
            char buf[64];
            for (;;) {
                const int n = zmq_recv(m_rep, buf, sizeof(buf), 0);
                if (n < 0) break;
                if (n == 1) {
                    zmq_send(m_rep, buf, 1, 0);
                    break;
                }
                zmq_send(m_rep, buf, sizeof(buf), 0);
            }
        });
    }
    ~ZmqPair() {
        char stop = 0;
        zmq_send(m_req, &stop, 1, 0);
        zmq_recv(m_req, &stop, 1, 0);
        m_thread.join();
        zmq_close(m_req);
        zmq_close(m_rep);
        zmq_ctx_term(m_ctx);
    }
    bool round_trip(qm::u32 user) {
        char buf[64] = {};
        std::memcpy(buf, &user, sizeof(user));
        if (zmq_send(m_req, buf, sizeof(buf), 0) != int(sizeof(buf))) return false;
        char back[64];
        if (zmq_recv(m_req, back, sizeof(back), 0) != int(sizeof(back))) return false;
        return std::memcmp(buf, back, sizeof(buf)) == 0;
    }

private:
    void* m_ctx;
    void* m_rep;
    void* m_req;
    std::thread m_thread;
};

// ---- mutex and condition variable ----

class CondVarPair {
public:
    CondVarPair() {
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_cond.wait(lock, [this] { return m_request != m_reply || m_stop; });
                if (m_stop) break;
                m_reply = m_request;
                m_cond.notify_all();
            }
        });
    }
    ~CondVarPair() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }
    bool round_trip(qm::u32 user) {
        std::unique_lock lock(m_mutex);
        m_request = user;
        m_cond.notify_all();
        m_cond.wait(lock, [&] { return m_reply == user; });
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    qm::u32 m_request = 0, m_reply = 0;
    bool m_stop = false;
    std::thread m_thread;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

// CPU time of the whole process in microseconds.
double process_cpu_us() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// Wall-clock times of one side's round trips and the CPU time they took in all.
struct Timings {
    std::vector<double> wall_us;
    double cpu_us = 0;
};

template <typename F> bool timed(Timings& out, F&& f) {
    const double cpu_start = process_cpu_us();
    const auto start = bench_clock::now();
    const bool ok = f();
    out.wall_us.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - start).count());
    out.cpu_us += process_cpu_us() - cpu_start;
    return ok;
}

void BM_RequestReplyRoundTrip(benchmark::State& state) {
    NodeServer server;
    NodeClient client;
    ZmqPair zmq;
    CondVarPair condvar;
    Timings nodes_us, zmq_us, cv_us;
    qm::u32 user = 1;
    // Warm up each path (first allocations, thread wake-ups).
    for (int i = 0; i < 100; ++i, ++user) {
        client.round_trip(server.id(), user);
        zmq.round_trip(user);
        condvar.round_trip(user);
    }
    for (auto _ : state) {
        ++user;
        // The order rotates so that none of the three always runs right after another.
        bool ok = true;
        switch (user % 3) {
        case 0:
            ok = timed(nodes_us, [&] { return client.round_trip(server.id(), user); }) &&
                 timed(zmq_us, [&] { return zmq.round_trip(user); }) &&
                 timed(cv_us, [&] { return condvar.round_trip(user); });
            break;
        case 1:
            ok = timed(zmq_us, [&] { return zmq.round_trip(user); }) &&
                 timed(cv_us, [&] { return condvar.round_trip(user); }) &&
                 timed(nodes_us, [&] { return client.round_trip(server.id(), user); });
            break;
        default:
            ok = timed(cv_us, [&] { return condvar.round_trip(user); }) &&
                 timed(nodes_us, [&] { return client.round_trip(server.id(), user); }) &&
                 timed(zmq_us, [&] { return zmq.round_trip(user); });
            break;
        }
        if (!ok) {
            state.SkipWithError("a reply did not match its request");
            break;
        }
    }
    const double nodes_p50 = percentile(nodes_us.wall_us, 0.50),
                 nodes_p99 = percentile(nodes_us.wall_us, 0.99);
    const double zmq_p50 = percentile(zmq_us.wall_us, 0.50), zmq_p99 = percentile(zmq_us.wall_us, 0.99);
    const double cv_p50 = percentile(cv_us.wall_us, 0.50), cv_p99 = percentile(cv_us.wall_us, 0.99);
    auto cpu_per_trip = [](const Timings& t) {
        return t.wall_us.empty() ? 0 : t.cpu_us / double(t.wall_us.size());
    };
    const double nodes_cpu = cpu_per_trip(nodes_us), zmq_cpu = cpu_per_trip(zmq_us),
                 cv_cpu = cpu_per_trip(cv_us);
    state.counters["msgnode_p50_us"] = nodes_p50;
    state.counters["msgnode_p99_us"] = nodes_p99;
    state.counters["msgnode_cpu_us"] = nodes_cpu;
    state.counters["zmq_p50_us"] = zmq_p50;
    state.counters["zmq_p99_us"] = zmq_p99;
    state.counters["zmq_cpu_us"] = zmq_cpu;
    state.counters["condvar_p50_us"] = cv_p50;
    state.counters["condvar_p99_us"] = cv_p99;
    state.counters["condvar_cpu_us"] = cv_cpu;
    state.counters["p50_vs_zmq"] = zmq_p50 > 0 ? nodes_p50 / zmq_p50 : 0;
    state.counters["p99_vs_zmq"] = zmq_p99 > 0 ? nodes_p99 / zmq_p99 : 0;
    state.counters["cpu_vs_zmq"] = zmq_cpu > 0 ? nodes_cpu / zmq_cpu : 0;
    state.counters["p50_vs_condvar"] = cv_p50 > 0 ? nodes_p50 / cv_p50 : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_RequestReplyRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20000);
QM_BENCH_HEADLINE(BM_RequestReplyRoundTrip, {.counter = "p50_vs_zmq",
                                             .reference = "ZeroMQ inproc REQ/REP with 64-byte messages",
                                             .goal = "<= 1"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
