// The script panel on the offscreen platform.
//  - BM_ScriptMarkupExtraction: the markup block of a 2 MiB script (the block at the end of the
//    file, an unclosed triple quote near its start, so the search runs over the whole file) taken
//    with qm::python_docs_markup through an interpreter handle, as the script area takes it when it
//    parses a script, next to reading the same file into a std::string and two std::string::find
//    passes for the quote triples with a copy of the text between them. Goal: ratio at most 1.2.
//  - BM_ScriptAutoRunTurnaround: one new photo (the application's photoTaken) with Auto Run on, to
//    the reply of the script's run handled by the panel (a trivial script, run in the embedded
//    interpreter on the script thread, the GUI thread's channel served by the logic tick), next to
//    starting `python3 -c pass` as a process and waiting for it. Goal: ratio at most 0.2, as a shot
//    of many cameras queues one run per photo. The loop ticks the logic with a 10 ms budget, which
//    bounds a tick: one woken by the reply serves it and returns.
// Both report "ours_ms", "ref_ms", "ratio" (median of the alternating rounds) and the machine load.

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/widget/widget_script.h"
#include "qm/app/python/python_interp.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "gui_app_support.h"

#include <QCoreApplication>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

using qm::bench::StartedApplication;

// A 2 MiB script: an unclosed triple quote in its first lines, code lines, the markup block last.
std::string make_large_script() {
    std::string text = "# a large script\nbroken = \"\"\" never closed\n";
    const std::string line = "value = compute(value, 12345) + other_value * 3  # some comment text\n";
    while (text.size() < (2u << 20))
        text += line;
    text +=
        "\"\"\"{\"name\":\"Large\",\"ui\":[{\"name\":\"count\",\"type\":\"integer\",\"value\":5}]}\"\"\"\n";
    return text;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return bool(out);
}

void BM_ScriptMarkupExtraction(benchmark::State& state) {
    StartedApplication app("orvanta-scriptbench");
    if (!app.ok) {
        state.SkipWithError("the application did not start");
        return;
    }
    const std::string path = app.home + "/large.py";
    if (!write_file(path, make_large_script())) {
        state.SkipWithError("cannot write the script");
        return;
    }
    const qm::String file(path.c_str());
    { qm::PythonInterp start(true); }
    qm::u64 ours_size = 0, ref_size = 0;
    qm::bench::measure(
        state,
        [&] {
            qm::String markup;
            qm::PythonInterp interp(true);
            const bool found = qm::python_docs_markup(file, markup);
            ours_size = qm::string_length(markup);
            return found;
        },
        [&] {
            std::ifstream in(path, std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            const std::string text = buffer.str();
            const size_t open = text.find("\"\"\"");
            if (open == std::string::npos) return false;
            const size_t close = text.find("\"\"\"", open + 3);
            if (close == std::string::npos) return false;
            const std::string markup = text.substr(open + 3, close - open - 3);
            ref_size = markup.size();
            benchmark::DoNotOptimize(markup.data());
            return true;
        });
    if (ours_size != ref_size) state.SkipWithError("the two sides found different texts");
    state.counters["markup_bytes"] = double(ours_size);
}
BENCHMARK(BM_ScriptMarkupExtraction)->Unit(benchmark::kMillisecond)->Iterations(40);
QM_BENCH_HEADLINE(BM_ScriptMarkupExtraction,
                  {.counter = "ratio",
                   .reference = "reading the same file and two std::string::find passes",
                   .goal = "<= 1.2"});

bool spawn_python_pass() {
    char program[] = "/usr/bin/python3";
    char flag[] = "-c";
    char code[] = "pass";
    char* argv[] = {program, flag, code, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ScriptAutoRunTurnaround(benchmark::State& state) {
    StartedApplication app("orvanta-scriptbench");
    if (!app.ok) {
        state.SkipWithError("the application did not start");
        return;
    }
    const std::string path = app.home + "/auto.py";
    if (!write_file(path,
                    "\"\"\"{\"name\":\"Auto\",\"autorun\":true}\"\"\"\nimport sys\nseen = sys.argv[1:]\n")) {
        state.SkipWithError("cannot write the script");
        return;
    }
    {
        qm::DbConnection& db = qm::SchemaContext().connection();
        if (!db.execute(
                qm::String("INSERT INTO photos (id, uuid, origin) VALUES (1, 'bench-photo', 'PHOTO');"))) {
            state.SkipWithError("cannot seed the photo");
            return;
        }
    }
    qm::AppContext context;
    context.logic().tick(0, qm::TimeUnit::Zero);
    qm::ScriptControls panel;
    panel.loadScript(qm::String(path.c_str()));
    if (panel.status() != qm::SCRIPTSTATUS_Ready) {
        state.SkipWithError("the script did not load");
        return;
    }
    auto turnaround = [&] {
        emit app.gui->photoTaken(qm::PhotoId(1));
        if (panel.status() != qm::SCRIPTSTATUS_Running) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (panel.status() == qm::SCRIPTSTATUS_Running) {
            if (std::chrono::steady_clock::now() > end) return false;
            context.logic().tick(10, qm::TimeUnit::Milliseconds);
        }
        return panel.status() == qm::SCRIPTSTATUS_Finished;
    };
    // The script thread and the interpreter start with the first run, outside the measurement.
    if (!turnaround()) {
        state.SkipWithError("the first run did not finish");
        return;
    }
    qm::bench::measure(state, turnaround, spawn_python_pass);
}
BENCHMARK(BM_ScriptAutoRunTurnaround)->Unit(benchmark::kMillisecond)->Iterations(50);
QM_BENCH_HEADLINE(BM_ScriptAutoRunTurnaround,
                  {.counter = "ratio",
                   .reference = "starting python3 -c pass as a process and waiting for it",
                   .goal = "<= 0.2"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
