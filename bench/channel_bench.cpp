// Channel throughput: 1, 4 and 8 writer threads hand entries of 64 B, 4 KiB, 256 KiB and 1 MiB to
// one reader through a channel, measured in the same loop as the same transfer through ZeroMQ's
// inproc PUSH/PULL sockets (one PUSH socket per writer, one PULL socket for the reader), and through
// three floors, the order of the five rotating.
// The floor: the least a queue does that hands entries of any number of writers to one reader in
// the order the writers took their places (as the channel does, and ZeroMQ, with a pipe per writer,
// does not): each writer takes a place with one fetch-and-add on a shared counter, waits for its
// fixed slot in an array to be free, copies its entry there and publishes it; the reader takes the
// slots in order. No growth, no variable sizes, no sleeping and no wake-ups.
// The lanes: the least a queue does in which no two writers ever write the same line: each writer
// has a ring of fixed slots of its own (the same memory in all as the floor's array), and the reader
// takes one entry from each lane that has one in turn. It keeps each writer's order only, as ZeroMQ
// does. The stamped lanes keep the order across writers besides: each entry carries a reading of the
// processor's time-stamp counter taken just before it is published, and the reader takes the entry
// with the smallest stamp (see LaneQueue). That order holds only where every processor's counter
// agrees with the order in which memory changes, which the processor does not promise (and a kernel
// running with tsc=unstable, as in many virtual machines, does not rely on).
// Counters: "qm_msgs_per_s", "zmq_msgs_per_s", "floor_msgs_per_s", "lanes_msgs_per_s",
// "stamped_msgs_per_s", "rate_vs_zmq" (our message rate divided by ZeroMQ's; goal: at least 2 for
// 64 B entries, at least 1 for 1 MiB entries), "floor_vs_zmq" (the most a queue with one shared
// counter per entry keeping the order reaches against ZeroMQ on this machine), "lanes_vs_zmq" and
// "stamped_vs_zmq" (the same for the two kinds of lanes) and "qm_vs_floor" (our rate divided by the
// floor's).

#include "qm/core/channel.h"
#include "qm/core/context.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <zmq.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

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

enum class Transport { Channel, Zmq, Floor, Lanes, StampedLanes };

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

// The processor's time-stamp counter, read after every earlier load has completed; with `fenced`,
// no later load starts before it is read.
inline qm::u64 ordered_ticks(bool fenced) {
#if defined(__x86_64__) || defined(__i386__)
    _mm_lfence();
    const qm::u64 ticks = __rdtsc();
    if (fenced) _mm_lfence();
    return ticks;
#else
    (void)fenced;
    return qm::u64(bench_clock::now().time_since_epoch().count());
#endif
}

// Lanes: one ring of fixed slots per writer, which only that writer fills and only the reader
// empties. Each slot is a line with its sequence, stamp and size followed by the entry's bytes.
// Plain lanes are read in turn, one entry from each lane that has one. Stamped lanes: a writer
// stamps its entry from the time-stamp counter just before it publishes it; the reader takes the
// entry of the smallest stamp among the lanes' heads, but only when that stamp lies before a
// counter reading taken before the reader last looked at every lane it had found empty. An entry
// published before another writer began its own then lies at or behind a head of no larger stamp
// (stamps grow along a lane), or was published after that look, after the reading, and the other
// entry's stamp, taken later still, does not lie before the reading.
class LaneQueue {
public:
    LaneQueue(int lanes, qm::u64 size, bool stamped) : m_size(size), m_stamped(stamped), m_lanes(lanes) {
        m_stride = (64 + size + 63) / 64 * 64;
        // The floor's memory and least number of slots, shared out among the lanes.
        qm::u64 slots = (qm::u64(4) << 20) / qm::u64(lanes) / m_stride;
        const qm::u64 least = 16 / qm::u64(lanes) < 2 ? 2 : 16 / qm::u64(lanes);
        if (slots < least) slots = least;
        m_slots = 1;
        while (m_slots * 2 <= slots)
            m_slots *= 2;
        for (Lane& lane : m_lanes) {
            lane.bytes = static_cast<std::byte*>(std::aligned_alloc(64, m_slots * m_stride));
            for (qm::u64 i = 0; i < m_slots; ++i)
                new (lane.bytes + i * m_stride) std::atomic<qm::u64>(i);
        }
        m_heads.assign(m_lanes.size(), kUnknown);
        m_gets.assign(m_lanes.size(), 0);
    }
    ~LaneQueue() {
        for (Lane& lane : m_lanes)
            std::free(lane.bytes);
    }
    LaneQueue(const LaneQueue&) = delete;
    LaneQueue& operator=(const LaneQueue&) = delete;

    void write(int index, const void* bytes) {
        Lane& lane = m_lanes[size_t(index)];
        const qm::u64 place = lane.put++;
        std::byte* slot = lane.bytes + (place & (m_slots - 1)) * m_stride;
        std::atomic<qm::u64>* s = seq(slot);
        while (s->load(std::memory_order_acquire) != place)
            std::this_thread::yield();
        std::memcpy(slot + 16, &m_size, 8);
        std::memcpy(slot + 64, bytes, m_size);
        if (m_stamped) {
            const qm::u64 stamp = ordered_ticks(false);
            std::memcpy(slot + 8, &stamp, 8);
        }
        s->store(place + 1, std::memory_order_release);
    }

    const void* read(qm::u64* size) {
        for (;;) {
            const int lane = m_stamped ? next_stamped() : next_in_turn();
            if (lane >= 0) {
                m_current = lane;
                const std::byte* slot = head_slot(lane);
                std::memcpy(size, slot + 16, 8);
                return slot + 64;
            }
            std::this_thread::yield();
        }
    }
    void release() {
        const size_t lane = size_t(m_current);
        std::byte* slot = head_slot(m_current);
        seq(slot)->store(m_gets[lane] + m_slots, std::memory_order_release);
        m_gets[lane]++;
        m_heads[lane] = kUnknown;
        m_turn = (m_current + 1) % int(m_lanes.size());
    }

private:
    static constexpr qm::u64 kUnknown = ~qm::u64(0);
    struct Lane {
        std::byte* bytes = nullptr;
        alignas(64) qm::u64 put = 0; // the writer's own line
    };

    static std::atomic<qm::u64>* seq(std::byte* slot) {
        return std::launder(reinterpret_cast<std::atomic<qm::u64>*>(slot));
    }
    std::byte* head_slot(int lane) {
        return m_lanes[size_t(lane)].bytes + (m_gets[size_t(lane)] & (m_slots - 1)) * m_stride;
    }
    bool head_ready(int lane) {
        return seq(head_slot(lane))->load(std::memory_order_acquire) == m_gets[size_t(lane)] + 1;
    }
    int next_in_turn() {
        const int n = int(m_lanes.size());
        for (int k = 0; k < n; ++k) {
            const int lane = (m_turn + k) % n;
            if (head_ready(lane)) return lane;
        }
        return -1;
    }
    // The lane whose head has the smallest stamp, when that stamp lies before m_before.
    int next_stamped() {
        for (int round = 0; round < 2; ++round) {
            int best = -1;
            qm::u64 best_stamp = kUnknown;
            for (size_t lane = 0; lane < m_lanes.size(); ++lane) {
                if (m_heads[lane] == kUnknown && head_ready(int(lane)))
                    std::memcpy(&m_heads[lane], head_slot(int(lane)) + 8, 8);
                if (m_heads[lane] < best_stamp) {
                    best_stamp = m_heads[lane];
                    best = int(lane);
                }
            }
            if (best >= 0 && best_stamp < m_before) return best;
            // Every lane found empty is looked at again after a new reading.
            m_before = ordered_ticks(true);
        }
        return -1;
    }

    qm::u64 m_size;
    bool m_stamped;
    qm::u64 m_stride = 0, m_slots = 0;
    std::vector<Lane> m_lanes;
    std::vector<qm::u64> m_heads, m_gets;
    qm::u64 m_before = 0;
    int m_current = 0, m_turn = 0;
};

// Writer threads that live across batches. Each batch: every writer sends its share of entries
// through the chosen transport while the calling thread receives them all.
// Reads and releases `total` entries of a floor queue (FloorQueue, LaneQueue); false at the first
// entry that is not `size` bytes.
template <typename Queue> bool read_all(Queue& queue, int total, qm::u64 size) {
    for (int i = 0; i < total; ++i) {
        qm::u64 got = 0;
        const void* bytes = queue.read(&got);
        if (got != size) return false;
        benchmark::DoNotOptimize(bytes);
        queue.release();
    }
    return true;
}

class WriterPool {
public:
    WriterPool(int writers, qm::u64 size)
        : m_size(size), m_floor(size), m_lanes(writers, size, false), m_stamped(writers, size, true) {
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
            m_threads.emplace_back([this, w] { run(w); });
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
            if (!read_all(m_floor, total, m_size)) m_failed = true;
        } else if (transport == Transport::Lanes || transport == Transport::StampedLanes) {
            if (!read_all(transport == Transport::Lanes ? m_lanes : m_stamped, total, m_size))
                m_failed = true;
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
    void run(int index) {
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
                else if (transport == Transport::Lanes)
                    m_lanes.write(index, payload.data());
                else if (transport == Transport::StampedLanes)
                    m_stamped.write(index, payload.data());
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
    LaneQueue m_lanes, m_stamped;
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
    const Transport sides[] = {Transport::Channel, Transport::Zmq, Transport::Floor, Transport::Lanes,
                               Transport::StampedLanes};
    constexpr int kSides = 5;
    for (Transport side : sides)
        pool.batch(side, per_writer);

    double ns[kSides] = {};
    int first = 0;
    for (auto _ : state) {
        // Rotate the order so no side always runs on another's warm caches.
        for (int k = 0; k < kSides; ++k) {
            const int side = (first + k) % kSides;
            ns[side] += pool.batch(sides[side], per_writer);
        }
        first = (first + 1) % kSides;
    }
    const double qm_ns = ns[0], zmq_ns = ns[1], floor_ns = ns[2], lanes_ns = ns[3], stamped_ns = ns[4];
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
    const double lanes_rate = lanes_ns > 0 ? msgs / (lanes_ns * 1e-9) : 0;
    const double stamped_rate = stamped_ns > 0 ? msgs / (stamped_ns * 1e-9) : 0;
    state.counters["lanes_msgs_per_s"] = benchmark::Counter(lanes_rate);
    state.counters["stamped_msgs_per_s"] = benchmark::Counter(stamped_rate);
    state.counters["lanes_vs_zmq"] = benchmark::Counter(zmq_rate > 0 ? lanes_rate / zmq_rate : 0);
    state.counters["stamped_vs_zmq"] = benchmark::Counter(zmq_rate > 0 ? stamped_rate / zmq_rate : 0);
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
