// qm::json_parse of a 300-member options document (and json_term of the result) next to
// rapidjson::Document::Parse of the same text (and the document's destruction) in the same loop,
// both checking that names and strings are UTF-8, as every text the program reads is checked.
// Counter "time_vs_rapidjson": our time divided by RapidJSON's (goal: at most 1.5). The run fails
// when either parse fails or the two disagree on the member count.

#include "qm/core/context.h"
#include "qm/core/json.h"
#include "qm/core/string.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int MEMBERS = 300;

// An options file as the program keeps it: dotted keys, mostly short strings, numbers and flags,
// a few lists of names.
const std::string& options_text() {
    static const std::string text = [] {
        const char* groups[] = {"camera", "capture", "download", "grid", "interface", "session"};
        std::string t = "{\n";
        char line[256];
        for (int i = 0; i < MEMBERS; i++) {
            const char* group = groups[i % 6];
            switch (i % 6) {
            case 0:
                std::snprintf(line, sizeof line,
                              "    \"%s.folder_%03d\": \"/home/studio/Pictures/Orvanta 6/shoot %d\"", group,
                              i, i);
                break;
            case 1:
                std::snprintf(line, sizeof line, "    \"%s.count_%03d\": %d", group, i, i * 37);
                break;
            case 2:
                std::snprintf(line, sizeof line, "    \"%s.ratio_%03d\": %d.%03d", group, i, i / 7,
                              i * 13 % 1000);
                break;
            case 3:
                std::snprintf(line, sizeof line, "    \"%s.enabled_%03d\": %s", group, i,
                              i % 4 ? "true" : "false");
                break;
            case 4:
                std::snprintf(line, sizeof line,
                              "    \"%s.names_%03d\": [\"Front\", \"Left %d\", \"Right %d\"]", group, i, i,
                              i);
                break;
            default:
                std::snprintf(line, sizeof line, "    \"%s.mode_%03d\": \"Automatic\"", group, i);
                break;
            }
            t += line;
            t += i + 1 < MEMBERS ? ",\n" : "\n";
        }
        return t + "}\n";
    }();
    return text;
}

void BM_ParseOptionsDocument(benchmark::State& state) {
    const std::string& text = options_text();
    qm::string_t qtext = qm::string_make(text.c_str());
    double ours_ns = 0;
    double rapid_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        qm::u64 ours_members = 0;
        qm::u64 rapid_members = 0;
        bool ok = true;
        for (int pass = 0; pass < 2; pass++) {
            const bool run_ours = (pass == 0) == ours_first;
            const auto start = bench_clock::now();
            if (run_ours) {
                qm::JsonDocument doc;
                ok = qm::json_parse(doc, qtext) && ok;
                ours_members = json_root(doc) ? json_root(doc)->count : 0;
                benchmark::DoNotOptimize(ours_members);
            } else {
                rapidjson::Document doc;
                doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
                ok = !doc.HasParseError() && ok;
                rapid_members = doc.IsObject() ? doc.MemberCount() : 0;
                benchmark::DoNotOptimize(rapid_members);
            }
            const double ns = std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
            (run_ours ? ours_ns : rapid_ns) += ns;
        }
        ours_first = !ours_first;
        if (!ok || ours_members != MEMBERS || rapid_members != MEMBERS) {
            state.SkipWithError("a parse failed or the member counts differ");
            break;
        }
    }
    const double n = double(state.iterations());
    state.counters["ours_us"] = n > 0 ? ours_ns / n / 1000 : 0;
    state.counters["rapidjson_us"] = n > 0 ? rapid_ns / n / 1000 : 0;
    state.counters["time_vs_rapidjson"] = rapid_ns > 0 ? ours_ns / rapid_ns : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_ParseOptionsDocument)->Unit(benchmark::kMicrosecond)->UseRealTime();
QM_BENCH_HEADLINE(BM_ParseOptionsDocument,
                  {.counter = "time_vs_rapidjson",
                   .reference = "rapidjson::Document::Parse of the same text, checking UTF-8 as ours does",
                   .goal = "<= 1.5"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
