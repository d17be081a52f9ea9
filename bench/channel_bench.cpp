// Channel throughput: 1, 4 and 8 writer threads hand entries of 64 B, 4 KiB, 256 KiB and 1 MiB to
// one reader through a channel, measured in the same loop as the same transfer through ZeroMQ's
// inproc PUSH/PULL sockets (one PUSH socket per writer, one PULL socket for the reader), the order of
// the two alternating.
// Counters: "qm_msgs_per_s", "zmq_msgs_per_s" and "rate_vs_zmq" (our message rate divided by
// ZeroMQ's; goal: at least 2 for 64 B entries, at least 1 for 1 MiB entries).

#include "qm/core/channel.h"
#include "qm/core/context.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <zmq.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

// Entries per batch: enough to amortise the start of a batch (64 MiB of payload, at most 40,000
// entries) and never fewer than 512, so that a batch of large entries runs long enough to measure
// (512 MiB for 1 MiB entries) rather than being decided by waking the writers.
int batch_entries(qm::u64 size) {
    qm::u64 n = (qm::u64(64) << 20) / size;
    if (n > 40000) n = 40000;
    if (n < 512) n = 512;
    return int(n);
}

enum class Transport { Channel, Zmq };

// Writer threads that live across batches. Each batch: every writer sends its share of entries
// through the chosen transport while the calling thread receives them all.
class WriterPool {
public:
    WriterPool(int writers, qm::u64 size) : m_size(size) {
        qm::channel_init(m_channel);
        qm::channel_create(m_channel);
        qm::channel_attach(m_channel);

        m_zmq = zmq_ctx_new();
        m_pull = zmq_socket(m_zmq, ZMQ_PULL);
        int hwm = 0;
        zmq_setsockopt(m_pull, ZMQ_RCVHWM, &hwm, sizeof(hwm));
        m_endpoint = "inproc://channel-bench-" + std::to_string(writers) + "-" + std::to_string(size);
        zmq_bind(m_pull, m_endpoint.c_str());

        for (int w = 0; w < writers; ++w)
            m_threads.emplace_back([this] { run(); });
        std::unique_lock<std::mutex> lock(m_lock);
        m_cond.wait(lock, [&] { return m_ready == int(m_threads.size()); });
    }

    ~WriterPool() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_quit = true;
            m_generation++;
        }
        m_cond.notify_all();
        for (auto& t : m_threads)
            t.join();
        zmq_close(m_pull);
        zmq_ctx_term(m_zmq);
        qm::channel_detach(m_channel);
        qm::channel_destroy(m_channel);
        qm::channel_term(m_channel);
    }

    // Runs one batch; returns its duration in nanoseconds.
    double batch(Transport transport, int per_writer) {
        const int total = per_writer * int(m_threads.size());
        const auto start = bench_clock::now();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_transport = transport;
            m_per_writer = per_writer;
            m_generation++;
        }
        m_cond.notify_all();
        if (transport == Transport::Channel) {
            for (int i = 0; i < total; ++i) {
                const void* bytes = nullptr;
                qm::u64 size = 0;
                if (!qm::channel_read_wait(m_channel, &bytes, &size, 0, qm::TimeUnit::Infinite) ||
                    size != m_size) {
                    m_failed = true;
                    break;
                }
                benchmark::DoNotOptimize(bytes);
                qm::channel_read_unlock(m_channel);
            }
        } else {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            for (int i = 0; i < total; ++i) {
                if (zmq_msg_recv(&msg, m_pull, 0) < 0 || zmq_msg_size(&msg) != m_size) {
                    m_failed = true;
                    break;
                }
                benchmark::DoNotOptimize(zmq_msg_data(&msg));
            }
            zmq_msg_close(&msg);
        }
        const double ns = std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
        std::unique_lock<std::mutex> lock(m_lock);
        m_cond.wait(lock, [&] { return m_done == int(m_threads.size()); });
        m_done = 0;
        return ns;
    }

private:
    void run() {
        qm::context_init();
        void* push = zmq_socket(m_zmq, ZMQ_PUSH);
        int hwm = 0;
        zmq_setsockopt(push, ZMQ_SNDHWM, &hwm, sizeof(hwm));
        zmq_connect(push, m_endpoint.c_str());
        std::vector<char> payload(m_size, 'p');
        qm::u64 seen = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_ready++;
            seen = m_generation;
        }
        m_cond.notify_all();
        for (;;) {
            Transport transport;
            int count;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_cond.wait(lock, [&] { return m_generation != seen; });
                seen = m_generation;
                if (m_quit) break;
                transport = m_transport;
                count = m_per_writer;
            }
            for (int i = 0; i < count; ++i) {
                const bool sent = transport == Transport::Channel
                                      ? qm::channel_write(m_channel, 0, payload.data(), m_size)
                                      : zmq_send(push, payload.data(), m_size, 0) == int(m_size);
                if (!sent) m_failed = true;
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_done++;
            }
            m_cond.notify_all();
        }
        zmq_close(push);
        qm::context_term();
    }

    qm::u64 m_size;
    qm::channel_t m_channel{};
    void* m_zmq = nullptr;
    void* m_pull = nullptr;
    std::string m_endpoint;
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::condition_variable m_cond;
    int m_ready = 0, m_done = 0, m_per_writer = 0;
    qm::u64 m_generation = 0;
    Transport m_transport = Transport::Channel;
    bool m_quit = false;

public:
    // Set when an entry was lost or refused: the measurement is then void.
    std::atomic<bool> m_failed{false};
};

void BM_ChannelVsZmq(benchmark::State& state) {
    const qm::u64 size = qm::u64(state.range(0));
    const int writers = int(state.range(1));
    const int per_writer = batch_entries(size) / writers;
    WriterPool pool(writers, size);
    // One batch each to warm up (the channel's ring grows to its working size here).
    pool.batch(Transport::Channel, per_writer);
    pool.batch(Transport::Zmq, per_writer);

    double qm_ns = 0, zmq_ns = 0;
    bool qm_first = true;
    for (auto _ : state) {
        // Alternate the order so neither side always runs on the other's warm caches.
        if (qm_first) {
            qm_ns += pool.batch(Transport::Channel, per_writer);
            zmq_ns += pool.batch(Transport::Zmq, per_writer);
        } else {
            zmq_ns += pool.batch(Transport::Zmq, per_writer);
            qm_ns += pool.batch(Transport::Channel, per_writer);
        }
        qm_first = !qm_first;
    }
    if (pool.m_failed.load()) {
        state.SkipWithError("an entry was lost or refused");
        return;
    }
    const double msgs = double(state.iterations()) * per_writer * writers;
    const double qm_rate = qm_ns > 0 ? msgs / (qm_ns * 1e-9) : 0;
    const double zmq_rate = zmq_ns > 0 ? msgs / (zmq_ns * 1e-9) : 0;
    state.counters["qm_msgs_per_s"] = benchmark::Counter(qm_rate);
    state.counters["zmq_msgs_per_s"] = benchmark::Counter(zmq_rate);
    state.counters["rate_vs_zmq"] = benchmark::Counter(zmq_rate > 0 ? qm_rate / zmq_rate : 0);
    qm::bench::report_load(state);
}
BENCHMARK(BM_ChannelVsZmq)
    ->ArgNames({"bytes", "writers"})
    ->ArgsProduct({{64, 4096, 262144, 1048576}, {1, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_ChannelVsZmq, {.row = "bytes:64/writers:1",
                                    .counter = "rate_vs_zmq",
                                    .reference = "ZeroMQ inproc PUSH/PULL with the same entries and writers",
                                    .goal = ">= 2"});
QM_BENCH_HEADLINE(BM_ChannelVsZmq, {.row = "bytes:64/writers:4",
                                    .counter = "rate_vs_zmq",
                                    .reference = "ZeroMQ inproc PUSH/PULL with the same entries and writers",
                                    .goal = ">= 2"});
QM_BENCH_HEADLINE(BM_ChannelVsZmq, {.row = "bytes:64/writers:8",
                                    .counter = "rate_vs_zmq",
                                    .reference = "ZeroMQ inproc PUSH/PULL with the same entries and writers",
                                    .goal = ">= 2"});
QM_BENCH_HEADLINE(BM_ChannelVsZmq, {.row = "bytes:1048576/writers:1",
                                    .counter = "rate_vs_zmq",
                                    .reference = "ZeroMQ inproc PUSH/PULL with the same entries and writers",
                                    .goal = ">= 1"});
QM_BENCH_HEADLINE(BM_ChannelVsZmq, {.row = "bytes:1048576/writers:4",
                                    .counter = "rate_vs_zmq",
                                    .reference = "ZeroMQ inproc PUSH/PULL with the same entries and writers",
                                    .goal = ">= 1"});
QM_BENCH_HEADLINE(BM_ChannelVsZmq, {.row = "bytes:1048576/writers:8",
                                    .counter = "rate_vs_zmq",
                                    .reference = "ZeroMQ inproc PUSH/PULL with the same entries and writers",
                                    .goal = ">= 1"});
QM_BENCH_HEADLINE(BM_ChannelVsZmq, {.counter = "rate_vs_zmq",
                                    .reference = "ZeroMQ inproc PUSH/PULL with the same entries and writers",
                                    .goal = "none"});

} // namespace

// Channels work only while the core runtime runs.
int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
