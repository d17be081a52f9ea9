// A headless node (`orvanta6 -c -a`, started by this program in a temporary home) driving a large rig
// of simulated cameras, shot from outside through its external API.
//  - BM_ApiEventsPerRound/N: rounds of Shoot All on N cameras, a SUB socket reading the events as
//    they come. Per round: the photos whose "Local Disk" PhotoUpdated event arrived (goal: all N,
//    every repetition: counter "min_local_disk_events") and the time from the camera server's reply
//    (its "camera response: Shoot" log line, millisecond stamp) to the Shoot reply at the client
//    ("reply_after_server_ms", the median; goal at most 50 ms, printed beside the headline).
//    Reference in the same round: raw libzmq PUB to SUB over TCP loopback of as many texts of the
//    same size as the node published that round, sent in one burst from this program
//    ("raw_delivered_pct": the share the raw pair delivered with ZeroMQ's default queue of 1000).
//  - BM_PhotoMemory/P: P photos in rounds of 1000 cameras; the node's resident memory (VmRSS) after
//    the first round and after the last: "rss_growth_per_photo_kib" over the photos after the first
//    round (goal at most 1.5 KiB). Reference: "rss_first_round_mib", the node's memory once every
//    camera shot once, beside the growth.
// The machine load is printed beside the figures.

#include "bench_support.h"
#include "node_support.h"

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qm::bench::bench_clock;
using qm::bench::endpoint;
using qm::bench::free_port;
using qm::bench::Node;
using qm::bench::Requester;

std::string request(const std::string& id, unsigned seq, const std::string& members = "") {
    return "{\"msg_type\": \"Request\", \"msg_id\": \"" + id + "\", \"msg_seq_num\": " + std::to_string(seq) +
           ", \"msg_user_id\": 0" + (members.empty() ? "" : ", " + members) + "}";
}

std::string config(const std::string& key, const std::string& value) {
    return "\"ConfigKey\": \"" + key + "\", \"ConfigValue\": \"" + value + "\"";
}

// The text of a JSON string member ("" when absent).
std::string member(const std::string& json, const std::string& key) {
    const std::string quoted = "\"" + key + "\":";
    size_t at = json.find(quoted);
    if (at == std::string::npos) return {};
    at = json.find('"', at + quoted.size());
    if (at == std::string::npos) return {};
    return json.substr(at + 1, json.find('"', at + 1) - at - 1);
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Milliseconds since midnight, local time, now.
double now_ms_of_day() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const double ms =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    return ((local.tm_hour * 60.0 + local.tm_min) * 60.0 + local.tm_sec) * 1000.0 + ms;
}

// The stamps (milliseconds of the day) of the log lines holding the text.
std::vector<double> line_stamps(const std::string& log, const std::string& text) {
    std::vector<double> stamps;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos || line.size() < 13 || line[0] != '[') continue;
        int h = 0, m = 0, s = 0, ms = 0;
        if (std::sscanf(line.c_str(), "[%d:%d:%d.%d", &h, &m, &s, &ms) == 4)
            stamps.push_back(((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms);
    }
    return stamps;
}

// A node with N simulated cameras Ready and a subscriber reading its events.
struct Rig {
    void* context = zmq_ctx_new();
    std::unique_ptr<Node> node = std::make_unique<Node>(false);
    std::unique_ptr<Requester> requester;
    void* sub = nullptr;
    unsigned seq = 1;
    std::string folder;

    ~Rig() {
        if (sub) zmq_close(sub);
        requester.reset();
        node.reset();
        zmq_ctx_term(context);
        if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
    }

    bool call(const std::string& text, std::string* reply = nullptr, int timeoutMs = 120000) {
        std::string out;
        const bool ok = requester->roundTrip(text, out, timeoutMs) &&
                        out.find("\"msg_result\": true") != std::string::npos;
        if (reply) *reply = out;
        return ok;
    }

    // Every event waiting, up to the time; false when none came.
    bool readEvents(std::vector<std::string>& out, int timeoutMs) {
        zmq_pollitem_t item{sub, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutMs) <= 0) return false;
        char buffer[65536];
        for (;;) {
            const int n = zmq_recv(sub, buffer, sizeof(buffer), ZMQ_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buffer, size_t(std::min(n, int(sizeof(buffer)))));
        }
        return true;
    }

    bool start(int cameras) {
        requester = std::make_unique<Requester>(context, node->server);
        std::string reply;
        const auto deadline = bench_clock::now() + std::chrono::seconds(60);
        bool up = false;
        while (!up && bench_clock::now() < deadline)
            up = requester->roundTrip(request("SetConfig", seq++, config("qmbench.ready", "1")), reply, 500);
        if (!up) return false;
        sub = zmq_socket(context, ZMQ_SUB);
        const int unlimited = 0;
        zmq_setsockopt(sub, ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        zmq_connect(sub, node->publisher.c_str());
        folder = qm::bench::make_temp_folder("orvanta-rig-photo");
        std::system(("cp '" QM_DEMO_PHOTO "' '" + folder + "/photo.jpg'").c_str());
        if (!call(request("SetConfig", seq++, config("qmcamera.test_photo_path", folder))) ||
            !call(
                request("SetConfig", seq++, config("qmcamera.num_test_devices", std::to_string(cameras)))) ||
            !call(request("DetectCameras", seq++)))
            return false;
        std::set<std::string> ready;
        const auto give_up = bench_clock::now() + std::chrono::seconds(300);
        std::vector<std::string> events;
        while (int(ready.size()) < cameras && bench_clock::now() < give_up) {
            events.clear();
            readEvents(events, 500);
            for (const std::string& e : events)
                if (e.find("\"CameraUpdated\"") != std::string::npos && member(e, "CameraStatus") == "Ready")
                    ready.insert(member(e, "CameraKey"));
        }
        return int(ready.size()) == cameras;
    }

    struct Round {
        bool ok = false;
        int localDisk = 0;
        double replyAfterServerMs = -1;
        size_t published = 0;
        size_t textBytes = 0;
    };

    // One Shoot All; reads the events until every camera's photo is on the local disk (or 60 s).
    Round shoot(int cameras) {
        Round round;
        const size_t before = line_stamps(node->home() + "/node.log", "camera response: Shoot").size();
        std::string reply;
        if (!call(request("Shoot", seq++, "\"CameraSelection\": \"All\""), &reply)) return round;
        const double replied = now_ms_of_day();
        std::set<std::string> saved;
        std::vector<std::string> events;
        const auto give_up = bench_clock::now() + std::chrono::seconds(60);
        while (int(saved.size()) < cameras && bench_clock::now() < give_up) {
            events.clear();
            if (!readEvents(events, 1000)) continue;
            for (const std::string& e : events) {
                round.published++;
                round.textBytes += e.size();
                if (e.find("\"PhotoUpdated\"") != std::string::npos &&
                    member(e, "PhotoLocation") == "Local Disk")
                    saved.insert(member(e, "PhotoKey"));
            }
        }
        round.localDisk = int(saved.size());
        const std::vector<double> stamps = line_stamps(node->home() + "/node.log", "camera response: Shoot");
        if (stamps.size() > before) round.replyAfterServerMs = replied - stamps.back();
        round.ok = true;
        return round;
    }
};

// The raw reference: `count` texts of `bytes` bytes from a PUB socket with ZeroMQ's defaults to a
// SUB socket that reads after the burst; the share delivered, in percent.
double raw_delivered_pct(void* context, size_t count, size_t bytes) {
    if (count == 0) return 100;
    void* pub = zmq_socket(context, ZMQ_PUB);
    void* sub = zmq_socket(context, ZMQ_SUB);
    const int linger = 0;
    zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    const std::string at = endpoint(free_port());
    zmq_bind(pub, at.c_str());
    zmq_connect(sub, at.c_str());
    // The subscription has arrived once a probe gets through.
    const std::string probe = "probe";
    bool joined = false;
    for (int i = 0; i < 2000 && !joined; ++i) {
        zmq_send(pub, probe.data(), probe.size(), 0);
        zmq_pollitem_t item{sub, 0, ZMQ_POLLIN, 0};
        joined = zmq_poll(&item, 1, 5) > 0;
    }
    char drain[64];
    while (zmq_recv(sub, drain, sizeof(drain), ZMQ_DONTWAIT) >= 0) {
    }
    const std::string text(bytes, 'e');
    for (size_t i = 0; i < count; ++i)
        zmq_send(pub, text.data(), text.size(), 0);
    size_t got = 0;
    std::vector<char> buffer(bytes + 16);
    for (;;) {
        zmq_pollitem_t item{sub, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 200) <= 0) break;
        while (zmq_recv(sub, buffer.data(), buffer.size(), ZMQ_DONTWAIT) >= 0)
            got++;
    }
    zmq_close(pub);
    zmq_close(sub);
    return 100.0 * double(got) / double(count);
}

void BM_ApiEventsPerRound(benchmark::State& state) {
    const int cameras = int(state.range(0));
    Rig rig;
    if (!rig.start(cameras)) {
        state.SkipWithError("the node's cameras did not come up");
        return;
    }
    std::vector<double> latencies, raw;
    int minEvents = cameras;
    for (auto _ : state) {
        const auto started = bench_clock::now();
        const Rig::Round round = rig.shoot(cameras);
        state.SetIterationTime(std::chrono::duration<double>(bench_clock::now() - started).count());
        if (!round.ok) {
            state.SkipWithError("a Shoot was refused");
            break;
        }
        minEvents = std::min(minEvents, round.localDisk);
        if (round.replyAfterServerMs >= 0) latencies.push_back(round.replyAfterServerMs);
        raw.push_back(raw_delivered_pct(rig.context, round.published,
                                        round.published ? round.textBytes / round.published : 0));
    }
    state.counters["min_local_disk_events"] = minEvents;
    state.counters["reply_after_server_ms"] = qm::bench::median(latencies);
    state.counters["raw_delivered_pct"] = qm::bench::median(raw);
    qm::bench::report_load(state);
}

void BM_PhotoMemory(benchmark::State& state) {
    constexpr int k_cameras = 1000;
    const int rounds = int(state.range(0)) / k_cameras;
    for (auto _ : state) {
        Rig rig;
        if (!rig.start(k_cameras)) {
            state.SkipWithError("the node's cameras did not come up");
            break;
        }
        long first = -1, last = -1;
        int saved = 0;
        for (int r = 0; r < rounds; ++r) {
            const Rig::Round round = rig.shoot(k_cameras);
            if (!round.ok) break;
            saved += round.localDisk;
            if (r == 0) first = rss_kib(rig.node->pid());
            last = rss_kib(rig.node->pid());
        }
        if (saved != rounds * k_cameras || first < 0) {
            state.SkipWithError("not every photo was saved");
            break;
        }
        state.SetIterationTime(1);
        state.counters["rss_first_round_mib"] = double(first) / 1024;
        state.counters["rss_last_round_mib"] = double(last) / 1024;
        state.counters["rss_growth_per_photo_kib"] = double(last - first) / double((rounds - 1) * k_cameras);
    }
    qm::bench::report_load(state);
}

} // namespace

BENCHMARK(BM_ApiEventsPerRound)->Arg(1000)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(
    BM_ApiEventsPerRound,
    {.row = "1000",
     .counter = "min_local_disk_events",
     .reference = "Local Disk events of 1000 photos per round (raw PUB/SUB of the same burst beside it)",
     .goal = ">= 1000",
     .every_repetition = true});
BENCHMARK(BM_PhotoMemory)->Arg(20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
QM_BENCH_HEADLINE(BM_PhotoMemory, {.row = "20000",
                                   .counter = "rss_growth_per_photo_kib",
                                   .reference = "the node's RSS after the first round of 1000 photos",
                                   .goal = "<= 1.5"});

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
