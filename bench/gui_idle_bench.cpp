// The windowed program at rest: the CPU time the program itself (orvanta6 without -c, the default
// window arrangement, no camera) spends per second of wall time on an X display, next to a bare
// QApplication whose only work is a 30 ms timer (this benchmark started again with
// --reference-child). The program is $QM_ORVANTA6, else orvanta6 at the top of the build folder. Both run as
// child processes side by side on the same display (run under xvfb-run); their CPU times (the scheduler's
// run time of every thread, /proc/<pid>/task/*/schedstat) are read over windows of QM_IDLE_WINDOW_S
// seconds (default 3), ours and the reference's
// windows alternating which comes first. Counters: "ours_cpu_pct", "ref_cpu_pct" (percent of one core),
// "ratio" (median of the per-round ratios), "ours_wakeups_per_s" and "ref_wakeups_per_s" (sleeps
// the threads of each woke from, per second, over the whole measurement) and the machine load. The
// goal is a ratio of at most 2.

#include "bench_support.h"

#include <QApplication>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qm::bench::make_temp_folder;

// A child process with its output in a file.
struct Child {
    pid_t pid = -1;
    std::string outFile;

    bool start(const std::vector<std::string>& args, const std::string& workDir, const std::string& out) {
        outFile = out;
        std::vector<std::string> argv = args;
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(workDir.c_str()) != 0) ::_exit(126);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
        ::close(fd);
        return pid > 0;
    }
    std::string output() const {
        std::ifstream in(outFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // Waits until the output holds the text or the process ended; false at the time-out.
    bool waitFor(const std::string& text, int seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The CPU seconds its threads ran so far, from the scheduler's nanosecond counts of every thread
    // (/proc/<pid>/task/*/schedstat): the clock-tick counts of /proc/<pid>/stat are too coarse for
    // a process that runs well under 1 % of a core (a few ticks per window). -1 when unreadable.
    double cpuSeconds() const {
        double seconds = 0;
        bool any = false;
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream in(task.path() / "schedstat");
            unsigned long long ns = 0;
            if (!(in >> ns)) continue;
            seconds += double(ns) / 1e9;
            any = true;
        }
        return any ? seconds : tickSeconds();
    }
    // The sleeps its threads have woken from so far (voluntary context switches of every thread).
    double wakeups() const {
        double count = 0;
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream in(task.path() / "status");
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                    count += std::atof(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
                    break;
                }
            }
        }
        return count;
    }
    // User plus system CPU seconds so far in clock ticks; -1 when unreadable.
    double tickSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) return -1;
        const size_t close = line.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields after the name start with the state (field 3); utime and stime are fields 14 and 15.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
            if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && ::waitpid(pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

std::string self_path() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The program: $QM_ORVANTA6, else orvanta6 at the top of the build folder (this benchmark lives in
// its bench/ folder).
std::string program_path() {
    if (const char* path = std::getenv("QM_ORVANTA6")) return path;
    return (std::filesystem::path(self_path()).parent_path().parent_path() / "orvanta6").string();
}

double window_seconds() {
    const char* text = std::getenv("QM_IDLE_WINDOW_S");
    const double seconds = text ? std::atof(text) : 3.0;
    return seconds > 0.1 ? seconds : 3.0;
}

// The CPU seconds per wall second of the child over one window.
bool idle_share(const Child& child, double& share) {
    const double before = child.cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window_seconds()));
    const double after = child.cpuSeconds();
    const double wall = qm::bench::seconds_since(start);
    if (before < 0 || after < 0 || wall <= 0) return false;
    share = (after - before) / wall;
    return true;
}

void BM_IdleWindowedProgram(benchmark::State& state) {
    const std::string home = make_temp_folder("qm-gui-idle");
    const std::string data = home + "/.local/share/Orvanta 6";
    std::filesystem::create_directories(data);
    {
        // An interface language is chosen, so the first-run prompt does not come.
        std::ofstream options(data + "/orvanta6_options.json");
        options << "{\"language\": \"en\"}\n";
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);

    Child ours;
    Child reference;
    if (!ours.start({program_path()}, home, home + "/ours.out") ||
        !reference.start({self_path(), "--reference-child"}, home, home + "/reference.out")) {
        state.SkipWithError("a child process did not start");
        return;
    }
    // Ours runs its event loop once the first update tick started the camera thread; the reference
    // says when its loop runs.
    if (!ours.waitFor("starting camera thread", 120) || !reference.waitFor("reference running", 60)) {
        std::fprintf(stderr, "%s\n", ours.output().c_str());
        ours.stop();
        reference.stop();
        state.SkipWithError("a child process did not reach its event loop");
        return;
    }
    // Start-up work (window layout, first frames) settles before the first window.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    auto oursSide = [&](double& share) { return idle_share(ours, share); };
    auto referenceSide = [&](double& share) { return idle_share(reference, share); };
    const double oursWakeups = ours.wakeups();
    const double referenceWakeups = reference.wakeups();
    const auto start = std::chrono::steady_clock::now();
    const qm::bench::Rounds rounds = qm::bench::run_rounds(state, oursSide, referenceSide);
    const double wall = qm::bench::seconds_since(start);
    if (wall > 0) {
        // Each wake-up costs the system its own switch in and out, whatever the thread then does.
        state.counters["ours_wakeups_per_s"] = (ours.wakeups() - oursWakeups) / wall;
        state.counters["ref_wakeups_per_s"] = (reference.wakeups() - referenceWakeups) / wall;
    }
    ours.stop();
    reference.stop();
    if (!rounds.all_ok) {
        state.SkipWithError("a child's CPU time could not be read");
        return;
    }
    const double n = double(state.iterations());
    state.counters["ours_cpu_pct"] = n > 0 ? 100.0 * rounds.ours_total / n : 0;
    state.counters["ref_cpu_pct"] = n > 0 ? 100.0 * rounds.reference_total / n : 0;
    state.counters["ratio"] = rounds.ratio;
    qm::bench::report_load(state);
    std::error_code error;
    std::filesystem::remove_all(home, error);
}
BENCHMARK(BM_IdleWindowedProgram)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_IdleWindowedProgram, {.counter = "ratio",
                                           .reference = "a bare QApplication with a 30 ms timer (CPU time)",
                                           .goal = "<= 2"});

// The reference: a bare QApplication whose only work is a 30 ms timer.
int run_reference(int argc, char** argv) {
    QApplication application(argc, argv);
    QTimer timer;
    int ticks = 0;
    QObject::connect(&timer, &QTimer::timeout, &application, [&ticks] { ++ticks; });
    timer.start(30);
    QTimer::singleShot(0, &application, [] {
        std::printf("reference running\n");
        std::fflush(stdout);
    });
    return application.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--reference-child") == 0) return run_reference(argc, argv);
    return qm::bench::run_benchmarks(argc, argv);
}
