// The node network service against raw libzmq on the same addresses, inside a network namespace of
// its own (the program starts itself again through netns_run: 10.77.0.1 is this node, 10.77.0.2
// the peer, a libzmq thread of this process).
//  - BM_PingRoundTrip: a NetworkPing request from the grid's message node to the peer's node and its
//    reply back through the incoming socket, the session checks and the grid's dispatcher; next to a
//    raw PUSH/PULL ping-pong of the same bytes between the same addresses, answered by the same
//    peer thread. The two alternate, one round trip each. Counters: p50 and p99 of each in
//    microseconds and "p50_vs_raw" / "p99_vs_raw" (goal: p50 at most 3).
//  - BM_EventsIntoDispatcher: bursts of 1 KB events from the peer read by the service and handed to
//    the grid's dispatcher, next to a raw PULL loop that only receives the same bursts. Bursts
//    alternate. Counters: events per second of each and "rate_vs_raw" (goal: at least 0.4).
// The run fails when the namespace cannot be made or a reply goes missing.

#include "qm/app/app_network.h"
#include "qm/app/app_options.h"
#include "qm/app/productinfo.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/buffer.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/msgsocket.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <zmq.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr qm::u32 k_peer_session = 77;
constexpr int k_burst = 5000;
constexpr const char* k_node_endpoint = "tcp://10.77.0.1:54442";
constexpr const char* k_raw_endpoint = "tcp://10.77.0.1:54444";
constexpr const char* k_peer_endpoint = "tcp://10.77.0.2:54443";
constexpr const char* k_peer_raw_endpoint = "tcp://10.77.0.2:54445";

const qm::productinfo_t k_product = {QM_STATIC_STRING("v6.7"),
                                     QM_STATIC_STRING("Orvanta 6"),
                                     QM_STATIC_STRING("orvanta6"),
                                     QM_STATIC_STRING("Orvanta6"),
                                     QM_STATIC_STRING("Quenmora"),
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     {},
                                     false,
                                     {}};

class Interfaces : public qm::NetworkInterfaceProvider {
public:
    QList<qm::NetworkInterfaceEntry> interfaces() const override {
        QList<qm::NetworkInterfaceEntry> list;
        for (int i = 1; i <= 2; ++i) {
            qm::NetworkInterfaceEntry entry;
            entry.index = i + 1;
            entry.name = QString("qmveth%1").arg(i - 1);
            entry.hardwareAddress = QString("AA:00:00:00:00:0%1").arg(i);
            entry.isUp = true;
            entry.addresses.append(QHostAddress(QString("10.77.0.%1").arg(i)));
            list.append(entry);
        }
        return list;
    }
};

// A message of the peer: its header fields, and `extra` bytes of payload.
std::vector<qm::u8> peer_message(qm::u16 id, qm::MsgType type, size_t extra) {
    qm::msgbuilder_t builder{};
    qm::msgbuilder_init(builder);
    qm::msgbuilder_lock(builder);
    std::vector<qm::u8> payload(extra, 0x5a);
    qm::buffer_t bytes{};
    qm::buffer_init_reference(bytes, payload.data(), payload.size());
    qm::msg_t* msg = nullptr;
    qm::msgbuilder_begin(builder, id, qm::MSGDATATYPE_Object);
    qm::msgbuilder_add_str(builder, qm::GRIDFIELD_NetworkAddress, qm::string_make("10.77.0.2"));
    qm::msgbuilder_add_str(builder, qm::GRIDFIELD_NetworkEndpoint, qm::string_make(k_peer_endpoint));
    qm::msgbuilder_add_str(builder, qm::GRIDFIELD_NetworkMode, qm::string_make("P2P"));
    qm::msgbuilder_add_str(builder, qm::GRIDFIELD_NetworkVersion, qm::string_make("v6.7"));
    if (extra) qm::msgbuilder_add_raw(builder, qm::GRIDFIELD_TransferData, bytes);
    qm::msgbuilder_end(builder, &msg);
    msg->msg_type = type;
    msg->src_session = k_peer_session;
    std::vector<qm::u8> out(reinterpret_cast<qm::u8*>(msg), reinterpret_cast<qm::u8*>(msg) + msg->num_bytes);
    qm::msgbuilder_unlock(builder);
    qm::msgbuilder_term(builder);
    return out;
}

void set_u32(std::vector<qm::u8>& bytes, size_t at, qm::u32 value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

// The peer: answers every request on either incoming socket with its reply (same sequence number,
// user id and sessions swapped), and sends bursts of events when asked.
class Peer {
public:
    Peer() {
        m_context = zmq_ctx_new();
        m_pull = socket(ZMQ_PULL, k_peer_endpoint, true);
        m_pullRaw = socket(ZMQ_PULL, k_peer_raw_endpoint, true);
        m_push = socket(ZMQ_PUSH, "tcp://10.77.0.2:0;10.77.0.1:54442", false);
        m_pushRaw = socket(ZMQ_PUSH, "tcp://10.77.0.2:0;10.77.0.1:54444", false);
        m_reply = peer_message(qm::GRIDMSG_NetworkPing, qm::MSGTYPE_Reply, 0);
        m_event = peer_message(qm::CAMMSG_CameraUpdated, qm::MSGTYPE_Event, 1024 - 200);
        m_thread = std::thread([this] { run(); });
    }
    ~Peer() {
        m_stop.store(true);
        m_thread.join();
        for (void* s : {m_pull, m_pullRaw, m_push, m_pushRaw})
            zmq_close(s);
        zmq_ctx_term(m_context);
    }
    // Asks for a burst of events addressed to `ownSession` (raw: to the raw PULL).
    void burst(bool raw, qm::u32 ownSession) {
        m_burstSession.store(ownSession);
        m_burst.store(raw ? 2 : 1);
    }
    const std::vector<qm::u8>& event() const { return m_event; }
    // A first message of the peer (a ping with destination session 0) that makes its node.
    void hello() { m_hello.store(true); }

private:
    void* socket(int type, const char* endpoint, bool bind) {
        void* s = zmq_socket(m_context, type);
        int linger = 0;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
        if (bind)
            zmq_bind(s, endpoint);
        else
            zmq_connect(s, endpoint);
        return s;
    }
    void answer(void* from, void* to) {
        zmq_msg_t in;
        zmq_msg_init(&in);
        if (zmq_msg_recv(&in, from, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&in);
            return;
        }
        qm::msg_t header;
        std::memcpy(&header, zmq_msg_data(&in), sizeof(header));
        zmq_msg_close(&in);
        if (header.msg_type != qm::MSGTYPE_Request) return;
        std::vector<qm::u8> reply = m_reply;
        set_u32(reply, offsetof(qm::msg_t, seq_num), header.seq_num);
        set_u32(reply, offsetof(qm::msg_t, user_id), header.user_id);
        set_u32(reply, offsetof(qm::msg_t, dst_session), header.src_session);
        zmq_send(to, reply.data(), reply.size(), 0);
    }
    void run() {
        while (!m_stop.load()) {
            if (m_hello.exchange(false)) {
                std::vector<qm::u8> ping = peer_message(qm::GRIDMSG_NetworkPing, qm::MSGTYPE_Request, 0);
                zmq_send(m_push, ping.data(), ping.size(), 0);
            }
            if (const int burst = m_burst.exchange(0)) {
                std::vector<qm::u8> event = m_event;
                set_u32(event, offsetof(qm::msg_t, dst_session), m_burstSession.load());
                for (int i = 0; i < k_burst; ++i) {
                    set_u32(event, offsetof(qm::msg_t, seq_num), qm::u32(i));
                    zmq_send(burst == 2 ? m_pushRaw : m_push, event.data(), event.size(), 0);
                }
            }
            zmq_pollitem_t items[2] = {{m_pull, 0, ZMQ_POLLIN, 0}, {m_pullRaw, 0, ZMQ_POLLIN, 0}};
            if (zmq_poll(items, 2, 1) <= 0) continue;
            if (items[0].revents) answer(m_pull, m_push);
            if (items[1].revents) answer(m_pullRaw, m_pushRaw);
        }
    }

    void* m_context = nullptr;
    void* m_pull = nullptr;
    void* m_pullRaw = nullptr;
    void* m_push = nullptr;
    void* m_pushRaw = nullptr;
    std::vector<qm::u8> m_reply;
    std::vector<qm::u8> m_event;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_hello{false};
    std::atomic<int> m_burst{0};
    std::atomic<qm::u32> m_burstSession{0};
    std::thread m_thread;
};

// The moment the grid's dispatcher handed the last NetworkPing reply to its handler.
bench_clock::time_point g_replied{};
void on_ping_reply(qm::grid_t&, qm::gridnode_t&, const qm::msg_t*) {
    g_replied = bench_clock::now();
}

// This node: catalogue, grid, options and the network service, connected to the peer's node.
struct Node {
    qm::gridhandlers_t handlers;
    std::filesystem::path folder;
    std::unique_ptr<qm::Options> options;
    std::unique_ptr<qm::grid_t> grid;
    Interfaces interfaces;
    qm::ProductVersion version;
    std::unique_ptr<qm::AppNetwork> net;
    qm::gridnode_t* peer = nullptr;

    bool open(Peer& remote) {
        folder = qm::bench::make_temp_folder("qm-network-bench");
        qm::SchemaContext schema(false);
        if (!schema.open(qm::String((folder / "catalogue.sqlite").string().c_str()))) return false;
        schema.connection().execute(qm::sqltext_schema());
        options = std::make_unique<qm::Options>();
        options->setDefaults();
        options->enableNetwork = true;
        grid = std::make_unique<qm::grid_t>();
        handlers = qm::grid_default_handlers();
        handlers.reply[qm::grid_handler_index(qm::GRIDMSG_NetworkPing)] = on_ping_reply;
        grid->handlers = &handlers;
        qm::grid_open(*grid);
        qm::productversion_parse(version, "v6.7");
        net =
            std::make_unique<qm::AppNetwork>(*options, *grid, version, qm::string_make("v6.7"), &interfaces);
        net->update();
        if (net->status() != qm::NETWORK_Up) return false;
        // The peer says hello; then the service learns its session from its first reply.
        const auto deadline = bench_clock::now() + std::chrono::seconds(10);
        while (!peer && bench_clock::now() < deadline) {
            remote.hello();
            net->readMessages(50, qm::TimeUnit::Milliseconds);
            peer = qm::grid_network_node(*grid, qm::string_make("10.77.0.2"), false);
        }
        if (!peer) return false;
        while (bench_clock::now() < deadline) {
            if (ping(deadline) && peer->session == k_peer_session) return true;
        }
        return false;
    }
    // One NetworkPing round trip; false when the reply did not come before the deadline.
    bool ping(bench_clock::time_point deadline) {
        qm::grid_t& g = *grid;
        const qm::u32 before = g.msgnode.num_replies_received;
        qm::msgbuilder_lock(g.builder);
        qm::msg_t* msg = nullptr;
        bool ok = qm::grid_msg_begin(g, g.builder, qm::GRIDMSG_NetworkPing) &&
                  qm::msgbuilder_add_s64(g.builder, qm::GRIDFIELD_NetworkTimestamp, qm::time_now_us()) &&
                  qm::grid_msg_end(g, g.builder, qm::MSGTYPE_Request, &msg) &&
                  qm::msgnode_send_request(g.msgnode, peer->dst_id, 0, msg);
        qm::msgbuilder_unlock(g.builder);
        if (!ok) return false;
        // The logic tick's read: it sleeps in zmq_poll until the reply comes, which the dispatcher
        // hands to the reply handler at once.
        while (g.msgnode.num_replies_received == before) {
            if (bench_clock::now() > deadline) return false;
            net->readMessages(2, qm::TimeUnit::Milliseconds);
        }
        return true;
    }
    ~Node() {
        if (net) net->close();
        net.reset();
        if (grid) qm::grid_close(*grid);
        grid.reset();
        options.reset();
        qm::SchemaContext(false).close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// The raw reference: a PUSH to the peer's raw PULL and a PULL of its own.
struct Raw {
    void* context = zmq_ctx_new();
    void* push = nullptr;
    void* pull = nullptr;
    Raw() {
        int linger = 0;
        push = zmq_socket(context, ZMQ_PUSH);
        pull = zmq_socket(context, ZMQ_PULL);
        zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_bind(pull, k_raw_endpoint);
        zmq_connect(push, "tcp://10.77.0.1:0;10.77.0.2:54445");
    }
    ~Raw() {
        zmq_close(push);
        zmq_close(pull);
        zmq_ctx_term(context);
    }
    // Sends the bytes and waits for one message back.
    bool roundTrip(const std::vector<qm::u8>& bytes) {
        if (zmq_send(push, bytes.data(), bytes.size(), 0) < 0) return false;
        zmq_msg_t in;
        zmq_msg_init(&in);
        zmq_pollitem_t item{pull, 0, ZMQ_POLLIN, 0};
        const bool ok = zmq_poll(&item, 1, 5000) > 0 && zmq_msg_recv(&in, pull, 0) >= 0;
        zmq_msg_close(&in);
        return ok;
    }
};

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1))];
}

std::string g_missing; // why the namespace is not there ("" when it is)

// The bytes of the ping request the service sends, for the raw reference.
std::vector<qm::u8> ping_bytes(Node& node) {
    qm::grid_t& g = *node.grid;
    qm::msgbuilder_lock(g.builder);
    qm::msg_t* msg = nullptr;
    qm::grid_msg_begin(g, g.builder, qm::GRIDMSG_NetworkPing);
    qm::msgbuilder_add_s64(g.builder, qm::GRIDFIELD_NetworkTimestamp, qm::time_now_us());
    qm::grid_msg_end(g, g.builder, qm::MSGTYPE_Request, &msg);
    std::vector<qm::u8> out(reinterpret_cast<qm::u8*>(msg), reinterpret_cast<qm::u8*>(msg) + msg->num_bytes);
    qm::msgbuilder_unlock(g.builder);
    return out;
}

void BM_PingRoundTrip(benchmark::State& state) {
    if (!g_missing.empty()) {
        state.SkipWithError(("network namespace unavailable: " + g_missing).c_str());
        return;
    }
    Peer peer;
    Raw raw;
    Node node;
    if (!node.open(peer)) {
        state.SkipWithError("the node did not connect to its peer");
        return;
    }
    const std::vector<qm::u8> bytes = ping_bytes(node);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        const auto deadline = bench_clock::now() + std::chrono::seconds(5);
        auto start = bench_clock::now();
        if (!node.ping(deadline)) {
            state.SkipWithError("a ping reply went missing");
            return;
        }
        ours.push_back(std::chrono::duration<double, std::micro>(g_replied - start).count());
        start = bench_clock::now();
        if (!raw.roundTrip(bytes)) {
            state.SkipWithError("a raw reply went missing");
            return;
        }
        theirs.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - start).count());
    }
    const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
    const double rawP50 = percentile(theirs, 0.5), rawP99 = percentile(theirs, 0.99);
    state.counters["net_p50_us"] = p50;
    state.counters["net_p99_us"] = p99;
    state.counters["raw_p50_us"] = rawP50;
    state.counters["raw_p99_us"] = rawP99;
    state.counters["p50_vs_raw"] = rawP50 > 0 ? p50 / rawP50 : 0;
    state.counters["p99_vs_raw"] = rawP99 > 0 ? p99 / rawP99 : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(3000);
QM_BENCH_HEADLINE(BM_PingRoundTrip,
                  {.counter = "p50_vs_raw",
                   .reference = "a raw libzmq PUSH/PULL ping-pong of the same bytes on the same addresses",
                   .goal = "<= 3"});

void BM_EventsIntoDispatcher(benchmark::State& state) {
    if (!g_missing.empty()) {
        state.SkipWithError(("network namespace unavailable: " + g_missing).c_str());
        return;
    }
    Peer peer;
    Raw raw;
    Node node;
    if (!node.open(peer)) {
        state.SkipWithError("the node did not connect to its peer");
        return;
    }
    const qm::u32 own = qm::msgsocket_session(node.peer->socket);
    double ourSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        // Ours: every event read, checked and dispatched.
        const qm::u32 before = node.grid->msgnode.num_events_received;
        peer.burst(false, own);
        auto deadline = bench_clock::now() + std::chrono::seconds(30);
        bench_clock::time_point start{};
        while (node.grid->msgnode.num_events_received - before < qm::u32(k_burst) &&
               bench_clock::now() < deadline) {
            node.net->readMessages(1, qm::TimeUnit::Milliseconds);
            if (start == bench_clock::time_point{} && node.grid->msgnode.num_events_received != before)
                start = bench_clock::now();
        }
        if (node.grid->msgnode.num_events_received - before < qm::u32(k_burst)) {
            state.SkipWithError("events went missing");
            return;
        }
        ourSeconds += std::chrono::duration<double>(bench_clock::now() - start).count();

        // The reference: the same burst received by a raw PULL loop.
        peer.burst(true, own);
        int received = 0;
        start = bench_clock::time_point{};
        deadline = bench_clock::now() + std::chrono::seconds(30);
        while (received < k_burst && bench_clock::now() < deadline) {
            zmq_msg_t in;
            zmq_msg_init(&in);
            if (zmq_msg_recv(&in, raw.pull, ZMQ_DONTWAIT) >= 0) {
                if (received++ == 0) start = bench_clock::now();
            } else {
                zmq_pollitem_t item{raw.pull, 0, ZMQ_POLLIN, 0};
                zmq_poll(&item, 1, 1);
            }
            zmq_msg_close(&in);
        }
        if (received < k_burst) {
            state.SkipWithError("raw events went missing");
            return;
        }
        rawSeconds += std::chrono::duration<double>(bench_clock::now() - start).count();
    }
    const double events = double(state.iterations()) * (k_burst - 1);
    const double ourRate = ourSeconds > 0 ? events / ourSeconds : 0;
    const double rawRate = rawSeconds > 0 ? events / rawSeconds : 0;
    state.counters["net_events_per_s"] = ourRate;
    state.counters["raw_events_per_s"] = rawRate;
    state.counters["rate_vs_raw"] = rawRate > 0 ? ourRate / rawRate : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_EventsIntoDispatcher)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
QM_BENCH_HEADLINE(BM_EventsIntoDispatcher,
                  {.counter = "rate_vs_raw",
                   .reference = "a raw libzmq PULL loop receiving the same bursts of 1 KB events",
                   .goal = ">= 0.4"});

} // namespace

int main(int argc, char** argv) {
    // Into a network namespace of its own first (netns_run starts this program again).
    if (!std::getenv("QM_NETNS") && !std::getenv("QM_NETNS_UNAVAILABLE")) {
        std::vector<char*> args;
        args.push_back(const_cast<char*>(QM_NETNS_RUN));
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length > 0) {
            self[length] = 0;
            args.push_back(self);
            for (int i = 1; i < argc; ++i)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            execv(QM_NETNS_RUN, args.data());
        }
    }
    const char* missing = std::getenv("QM_NETNS_UNAVAILABLE");
    if (missing || !std::getenv("QM_NETNS")) g_missing = missing ? missing : "netns_run could not be started";

    qm::context_init();
    qm::context_setup(qm::string_make("Orvanta 6"), qm::string_make("v6.7"), 0);
    qm::msg_register_names();
    qm::productinfo_set(&k_product);
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
