// Photos pulled between two capture nodes, each in its own network namespace joined by veth pairs on
// one bridge (the tests' NetnsGrid; needs root and `ip`), next to raw libzmq moving the same bytes
// between the same namespaces.
//  - Node B (the program as a headless node, `orvanta6 -c -a -g`, with two simulated cameras set up
//    through its external API) shoots six times before the rounds: ten
//    30 MB and two 120 MB photos, saved in B's catalogue.
//  - Ours: a fresh node A (networkTransferMode All, networkMaxTransfers 4, the default chunk size)
//    starts, finds B and pulls every photo; timed from A's first "initiated photo network transfer
//    for: " log line to its twelfth "photo saved locally as: " (A's log read every 2 ms).
//  - Reference: a PULL socket in A's namespace and a PUSH socket in B's (this program started again
//    with --pull / --push) move the same twelve photos' bytes in messages of the chunk size, sent
//    without copying; the PULL side stores each photo as the node does (a temporary file written,
//    synced, renamed over the name, the folder synced) and times from a start message to the last
//    photo stored.
// The two alternate, rounds repeat. Counters: MB/s of both, "ratio" (ours / raw in MB/s; goal at
// least 0.8) and the machine load. A's photos are written under TMPDIR (or /tmp) and fsynced as the
// node always does; TMPDIR=/dev/shm takes the disk out of the figure.
// When the namespaces cannot be made the benchmark says why and is skipped.

#include "bench_support.h"
#include "support/childprocess.h"
#include "support/netns.h"

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr size_t k_small = 30000000;  // bytes of a 30 MB photo
constexpr size_t k_large = 120000000; // bytes of a 120 MB photo
constexpr int k_small_count = 10;
constexpr int k_large_count = 2;
constexpr size_t k_total = k_small * k_small_count + k_large * k_large_count;
constexpr size_t k_chunk = 52428800; // networkTransferSize's default
constexpr int k_node_port = 54442;
constexpr int k_raw_port = 54460;
constexpr int A = 0;
constexpr int B = 1;

std::string self_path() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return std::string();
    self[length] = 0;
    return self;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Polls `done` every `stepMs` until it holds or `seconds` have passed; whether it held.
template <typename Fn> bool wait_until(Fn&& done, int seconds, int stepMs = 100) {
    const auto deadline = bench_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (bench_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

// A demo JPEG padded with zeros to `size` bytes.
bool write_photo(const std::string& path, size_t size) {
    std::string bytes = read_text(QM_DEMO_PHOTO);
    if (bytes.empty() || bytes.size() > size) return false;
    bytes.resize(size, '\0');
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// ---- the raw libzmq sides (this program started again inside a namespace) ----

// The sizes of the twelve photos, in the order both sides move them.
std::vector<size_t> photo_sizes() {
    std::vector<size_t> photos(k_small_count, k_small);
    photos.insert(photos.end(), k_large_count, k_large);
    return photos;
}

// Writes all of `size` bytes to `fd`.
bool write_all(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// Binds, says "bound", takes the start message, then the twelve photos' bytes. Each photo is
// stored as the node stores one: written into a temporary file, synced, renamed over its name and
// the folder synced. Prints "seconds <s>".
int run_pull(const char* endpoint, const char* folder) {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PULL);
    if (zmq_bind(socket, endpoint) != 0) {
        std::printf("bind failed: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    ::mkdir(folder, 0700);
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        std::printf("no folder %s: %s\n", folder, std::strerror(errno));
        return 1;
    }
    std::printf("bound\n");
    std::fflush(stdout);
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, 0) < 0) return 1;
    const auto start = bench_clock::now();
    int index = 0;
    for (size_t photo : photo_sizes()) {
        const std::string path = std::string(folder) + "/photo_" + std::to_string(++index) + ".jpg";
        const std::string part = path + ".part";
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        for (size_t received = 0; received < photo;) {
            const int size = zmq_msg_recv(&msg, socket, 0);
            if (size < 0 || !write_all(fd, static_cast<const char*>(zmq_msg_data(&msg)), size_t(size)))
                return 1;
            received += size_t(size);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(part.c_str(), path.c_str()) != 0 ||
            ::fsync(dir) != 0)
            return 1;
    }
    const double seconds = std::chrono::duration<double>(bench_clock::now() - start).count();
    zmq_msg_close(&msg);
    ::close(dir);
    std::printf("seconds %.6f\n", seconds);
    std::fflush(stdout);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

// Connects, sends a start message and the twelve photos' bytes in messages of the chunk size, each
// sent without a copy out of one buffer kept for the run.
int run_push(const char* endpoint) {
    std::vector<char> bytes(k_large, 'x');
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PUSH);
    if (zmq_connect(socket, endpoint) != 0) return 1;
    zmq_send(socket, "start", 5, 0);
    for (size_t photo : photo_sizes()) {
        for (size_t offset = 0; offset < photo; offset += k_chunk) {
            const size_t size = std::min(k_chunk, photo - offset);
            zmq_msg_t msg;
            zmq_msg_init_data(&msg, bytes.data() + offset, size, nullptr, nullptr);
            if (zmq_msg_send(&msg, socket, 0) < 0) return 1;
        }
    }
    zmq_close(socket); // lingers until everything has left
    zmq_ctx_term(context);
    return 0;
}

// ---- the two nodes ----

struct Setup {
    std::unique_ptr<qm::test::NetnsGrid> grid;
    std::string folder; // everything of the run
    std::string homeB;
    pid_t nodeB = -1;
    std::string error; // why the benchmark cannot run
    int round = 0;
};

Setup* g_setup = nullptr; // once made

// Every node is the program itself as a headless node with its API and the grid on.
std::vector<std::string> node_command() {
    return {QM_ORVANTA6, "-c", "-a", "-g"};
}

// The node's options file, written before it starts.
bool write_options(const Setup& setup, int k, const std::string& home, const std::string& transferMode) {
    const std::string folder = home + "/data/Orvanta 6";
    ::mkdir(folder.c_str(), 0700);
    std::ofstream out(folder + "/orvanta6_options.json", std::ios::binary | std::ios::trunc);
    out << "{\n  \"networkAddress\": \"" << setup.grid->address(k) << "\",\n  \"networkPort\": " << k_node_port
        << ",\n  \"nodeTimeout\": 20,\n  \"networkTransferMode\": \"" << transferMode << "\"\n}\n";
    return bool(out);
}

// Requests to node k's external API from inside its namespace (its loopback endpoint), one after
// the other; whether every reply came and said true. The first waits until the node has bound.
bool api_requests(const Setup& setup, int k, const std::vector<std::string>& requests) {
    const std::string script = "import json,sys,zmq\n"
                               "s=zmq.Context().socket(zmq.REQ)\n"
                               "s.setsockopt(zmq.LINGER,0)\n"
                               "s.connect('tcp://127.0.0.1:54544')\n"
                               "for r in sys.argv[1:]:\n"
                               "  s.send(r.encode())\n"
                               "  if not s.poll(90000): sys.exit(1)\n"
                               "  if json.loads(s.recv()).get('msg_result') is not True: sys.exit(2)\n";
    std::vector<std::string> argv{qm::test::python_program(), "-c", script};
    int seq = 0;
    for (const std::string& members : requests)
        argv.push_back("{\"msg_type\": \"Request\", \"msg_seq_num\": " + std::to_string(++seq) +
                       ", \"msg_user_id\": 1, \"msg_id\": " + members + "}");
    return setup.grid->run(k, argv).status == 0;
}

std::string sql(const std::string& home, const std::string& query) {
    const std::string catalogue = home + "/data/Orvanta 6/orvanta6_db.sqlite";
    struct stat info {};
    if (::stat(catalogue.c_str(), &info) != 0) return "";
    std::string out = qm::test::run_child({"sqlite3", "-cmd", ".timeout 2000", catalogue, query}).out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

pid_t start_node(Setup& setup, int k, const std::string& home, const std::string& transferMode) {
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/data").c_str(), 0700);
    if (!write_options(setup, k, home, transferMode)) return -1;
    return setup.grid->start(k, node_command(), {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data"},
                             home + ".log");
}

// The namespaces, B's photo folder and B with its twelve photos saved.
Setup& setup() {
    static Setup s;
    static bool made = false;
    if (made) return s;
    made = true;
    g_setup = &s;
    s.grid = std::make_unique<qm::test::NetnsGrid>(2, 3);
    if (!s.grid->ok()) {
        s.error = "network namespaces unavailable: " + s.grid->error();
        return s;
    }
    s.folder = qm::bench::make_temp_folder("orvanta-transfer-bench");
    const std::string photos = s.folder + "/photos";
    ::mkdir(photos.c_str(), 0700);
    // Each camera's handles 1..6 take the files (sorted) at 1..5 and 0: five 30 MB photos and one
    // 120 MB one per camera.
    bool written = write_photo(photos + "/a_120mb.jpg", k_large);
    for (int i = 1; i <= 5; ++i)
        written = write_photo(photos + "/b_30mb_" + std::to_string(i) + ".jpg", k_small) && written;
    if (!written) {
        s.error = "could not write the photos into " + photos;
        return s;
    }
    s.homeB = s.folder + "/nodeB";
    s.nodeB = start_node(s, B, s.homeB, "None");
    const std::string& home = s.homeB;
    const std::string all = "\"CameraSelection\": \"All\"";
    if (s.nodeB <= 0 ||
        !api_requests(s, B,
                      {"\"SetConfig\", \"ConfigKey\": \"qmcamera.test_photo_path\", \"ConfigValue\": \"" + photos + "\"",
                       "\"SetConfig\", \"ConfigKey\": \"qmcamera.num_test_devices\", \"ConfigValue\": \"2\"",
                       "\"DetectCameras\""}) ||
        !wait_until([&] { return sql(home, "SELECT count(*) FROM cameras") == "2"; }, 90)) {
        s.error = "node B did not find its cameras; its log: " + s.homeB + ".log";
        return s;
    }
    if (!api_requests(s, B, {"\"Connect\", " + all}) ||
        !wait_until([&] { return sql(home, "SELECT count(*) FROM cameras WHERE status = 'Ready'") == "2"; },
                    90)) {
        s.error = "node B's cameras did not become Ready";
        return s;
    }
    for (int shot = 1; shot <= 6; ++shot) {
        if (!api_requests(s, B, {"\"Shoot\", " + all})) {
            s.error = "node B did not shoot; its log: " + s.homeB + ".log";
            return s;
        }
        const std::string expected = std::to_string(2 * shot);
        if (!wait_until(
                [&] { return sql(home, "SELECT count(*) FROM photos WHERE is_saved = 1") == expected; },
                120)) {
            s.error = "node B did not save its photos of shot " + std::to_string(shot);
            return s;
        }
    }
    return s;
}

// A fresh node A pulls every photo of B; the seconds from its first transfer to its twelfth saved
// photo.
bool pull_with_nodes(Setup& s, double& seconds) {
    const std::string home = s.folder + "/nodeA_" + std::to_string(++s.round);
    const std::string logPath = home + ".log";
    const pid_t node = start_node(s, A, home, "All");
    if (node <= 0) return false;
    bench_clock::time_point start{};
    bool started = false;
    const bool done = wait_until(
        [&] {
            const std::string text = read_text(logPath);
            if (!started && text.find("initiated photo network transfer for: ") != std::string::npos) {
                start = bench_clock::now();
                started = true;
            }
            return started &&
                   count_of(text, "photo saved locally as: ") >= size_t(k_small_count + k_large_count);
        },
        180, 2);
    seconds = done ? qm::bench::seconds_since(start) : 0;
    s.grid->stop(node, 60000);
    qm::test::run_child({"rm", "-rf", home});
    if (!done) std::fprintf(stderr, "node A did not pull every photo; its log: %s\n", logPath.c_str());
    return done;
}

// PULL in A's namespace, PUSH in B's; the PULL side's seconds.
bool pull_with_zmq(Setup& s, double& seconds) {
    const std::string endpoint =
        "tcp://" + s.grid->address(A) + ":" + std::to_string(k_raw_port + (++s.round % 20));
    const std::string pullLog = s.folder + "/pull_" + std::to_string(s.round) + ".log";
    const std::string pushLog = s.folder + "/push_" + std::to_string(s.round) + ".log";
    const std::string self = self_path();
    const std::string photos = s.folder + "/raw_" + std::to_string(s.round);
    const pid_t pull = s.grid->start(A, {self, "--pull", endpoint, photos}, {}, pullLog);
    if (pull <= 0 ||
        !wait_until([&] { return read_text(pullLog).find("bound") != std::string::npos; }, 30, 2))
        return false;
    const pid_t push = s.grid->start(B, {self, "--push", endpoint}, {}, pushLog);
    if (push <= 0) return false;
    const int pullStatus = s.grid->wait(pull, 120000);
    s.grid->wait(push, 30000);
    const std::string text = read_text(pullLog);
    const size_t at = text.find("seconds ");
    qm::test::run_child({"rm", "-rf", photos});
    if (pullStatus != 0 || at == std::string::npos) return false;
    seconds = std::atof(text.c_str() + at + 8);
    return seconds > 0;
}

void BM_PhotoPullBetweenNodes(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        std::printf("grid transfer benchmark skipped: %s\n", s.error.c_str());
        state.SkipWithError(s.error.c_str());
        return;
    }
    auto ours = [&](double& seconds) { return pull_with_nodes(s, seconds); };
    auto reference = [&](double& seconds) { return pull_with_zmq(s, seconds); };
    const qm::bench::Rounds rounds = qm::bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) {
        state.SkipWithError("a round failed (see the logs named above)");
        return;
    }
    const double n = double(state.iterations());
    const double megabytes = double(k_total) / 1e6;
    const double ourRate = rounds.ours_total > 0 ? megabytes * n / rounds.ours_total : 0;
    const double rawRate = rounds.reference_total > 0 ? megabytes * n / rounds.reference_total : 0;
    state.counters["ours_MB_per_s"] = ourRate;
    state.counters["raw_MB_per_s"] = rawRate;
    // Rates: the reference's time over ours.
    state.counters["ratio"] = rounds.ratio > 0 ? 1.0 / rounds.ratio : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_PhotoPullBetweenNodes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
QM_BENCH_HEADLINE(
    BM_PhotoPullBetweenNodes,
    {.counter = "ratio",
     .reference = "raw libzmq PUSH/PULL of the same chunks between the same namespaces (MB/s, ours / raw)",
     .goal = ">= 0.8"});

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--pull") == 0) return run_pull(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "--push") == 0) return run_push(argv[2]);
    const int status = qm::bench::run_benchmarks(argc, argv);
    if (g_setup && g_setup->nodeB > 0) g_setup->grid->stop(g_setup->nodeB, 60000);
    if (g_setup && !g_setup->folder.empty()) qm::test::run_child({"rm", "-rf", g_setup->folder});
    return status;
}
