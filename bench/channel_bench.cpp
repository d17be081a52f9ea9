// Channel throughput: 1, 4 and 8 writer threads hand entries of 64 B, 4 KiB, 256 KiB and 1 MiB to
// one reader through a channel, measured in the same loop as the same transfer through ZeroMQ's
// inproc PUSH/PULL sockets (one PUSH socket per writer, one PULL socket for the reader), and through
// the floor of a queue that keeps the writers' order, the order of the three rotating.
// The floor: the least a queue does that hands entries of any number of writers to one reader in
// the order the writers took their places (as the channel does, and ZeroMQ, with a pipe per writer,
// does not): each writer takes a place with one fetch-and-add on a shared counter, waits for its
// fixed slot in an array to be free, copies its entry there and publishes it; the reader takes the
// slots in order. No growth, no variable sizes, no sleeping and no wake-ups.
// Counters: "qm_msgs_per_s", "zmq_msgs_per_s", "floor_msgs_per_s", "rate_vs_zmq" (our message rate
// divided by ZeroMQ's; goal: at least 2 for 64 B entries, at least 1 for 1 MiB entries),
// "floor_vs_zmq" (the most any queue keeping the order reaches against ZeroMQ on this machine) and
// "qm_vs_floor" (our rate divided by the floor's).

#include "qm/core/channel.h"
#include "qm/core/context.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <zmq.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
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

enum class Transport { Channel, Zmq, Floor };

// The floor's queue: a power-of-two number of fixed slots, each a line with its sequence and size
// followed by the entry's bytes.
class FloorQueue {
public:
    explicit FloorQueue(qm::u64 size) : m_size(size) {
        m_stride = (64 + size + 63) / 64 * 64;
        qm::u64 slots = (qm::u64(4) << 20) / m_stride;
        if (slots < 16) slots = 16;
        m_slots = 1;
        while (m_slots * 2 <= slots)
            m_slots *= 2;
        m_bytes = static_cast<std::byte*>(std::aligned_alloc(64, m_slots * m_stride));
        for (qm::u64 i = 0; i < m_slots; ++i) {
            new (seq(i)) std::atomic<qm::u64>(i);
        }
    }
    ~FloorQueue() { std::free(m_bytes); }
    FloorQueue(const FloorQueue&) = delete;
    FloorQueue& operator=(const FloorQueue&) = delete;

    void write(const void* bytes) {
        const qm::u64 place = m_put.fetch_add(1, std::memory_order_relaxed);
        std::atomic<qm::u64>* s = seq(place & (m_slots - 1));
        while (s->load(std::memory_order_acquire) != place)
            std::this_thread::yield();
        std::byte* slot = m_bytes + (place & (m_slots - 1)) * m_stride;
        std::memcpy(slot + 8, &m_size, 8);
        std::memcpy(slot + 64, bytes, m_size);
        s->store(place + 1, std::memory_order_release);
    }
    // The next entry in order, waiting for it; its size is handed back.
    const void* read(qm::u64* size) {
        std::atomic<qm::u64>* s = seq(m_get & (m_slots - 1));
        while (s->load(std::memory_order_acquire) != m_get + 1)
            std::this_thread::yield();
        const std::byte* slot = m_bytes + (m_get & (m_slots - 1)) * m_stride;
        std::memcpy(size, slot + 8, 8);
        return slot + 64;
    }
    void release() {
        seq(m_get & (m_slots - 1))->store(m_get + m_slots, std::memory_order_release);
        m_get++;
    }

private:
    std::atomic<qm::u64>* seq(qm::u64 slot) {
        return std::launder(reinterpret_cast<std::atomic<qm::u64>*>(m_bytes + slot * m_stride));
    }

    qm::u64 m_size;
    qm::u64 m_stride = 0, m_slots = 0;
    std::byte* m_bytes = nullptr;
    alignas(64) std::atomic<qm::u64> m_put{0};
    alignas(64) qm::u64 m_get = 0;
};

// Writer threads that live across batches. Each batch: every writer sends its share of entries
// through the chosen transport while the calling thread receives them all.
class WriterPool {
public:
    WriterPool(int writers, qm::u64 size) : m_size(size), m_floor(size) {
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
        } else if (transport == Transport::Floor) {
            for (int i = 0; i < total; ++i) {
                qm::u64 size = 0;
                const void* bytes = m_floor.read(&size);
                if (size != m_size) {
                    m_failed = true;
                    break;
                }
                benchmark::DoNotOptimize(bytes);
                m_floor.release();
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
                bool sent = true;
                if (transport == Transport::Channel)
                    sent = qm::channel_write(m_channel, 0, payload.data(), m_size);
                else if (transport == Transport::Floor)
                    m_floor.write(payload.data());
                else
                    sent = zmq_send(push, payload.data(), m_size, 0) == int(m_size);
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
    FloorQueue m_floor;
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
    const Transport sides[] = {Transport::Channel, Transport::Zmq, Transport::Floor};
    for (Transport side : sides)
        pool.batch(side, per_writer);

    double ns[3] = {};
    int first = 0;
    for (auto _ : state) {
        // Rotate the order so no side always runs on another's warm caches.
        for (int k = 0; k < 3; ++k) {
            const int side = (first + k) % 3;
            ns[side] += pool.batch(sides[side], per_writer);
        }
        first = (first + 1) % 3;
    }
    const double qm_ns = ns[0], zmq_ns = ns[1], floor_ns = ns[2];
    if (pool.m_failed.load()) {
        state.SkipWithError("an entry was lost or refused");
        return;
    }
    const double msgs = double(state.iterations()) * per_writer * writers;
    const double qm_rate = qm_ns > 0 ? msgs / (qm_ns * 1e-9) : 0;
    const double zmq_rate = zmq_ns > 0 ? msgs / (zmq_ns * 1e-9) : 0;
    const double floor_rate = floor_ns > 0 ? msgs / (floor_ns * 1e-9) : 0;
    state.counters["qm_msgs_per_s"] = benchmark::Counter(qm_rate);
    state.counters["zmq_msgs_per_s"] = benchmark::Counter(zmq_rate);
    state.counters["floor_msgs_per_s"] = benchmark::Counter(floor_rate);
    state.counters["rate_vs_zmq"] = benchmark::Counter(zmq_rate > 0 ? qm_rate / zmq_rate : 0);
    state.counters["floor_vs_zmq"] = benchmark::Counter(zmq_rate > 0 ? floor_rate / zmq_rate : 0);
    state.counters["qm_vs_floor"] = benchmark::Counter(floor_rate > 0 ? qm_rate / floor_rate : 0);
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
