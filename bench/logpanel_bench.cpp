// The log panel and the error dialog on the offscreen platform.
//  - BM_LogPanelConsume: 100,000 log lines of about 100 bytes, fed into the log channel in rounds
//    of 5,000 (each round fits the channel's ring), moved by the panel's consumeLog into its view of
//    4,000 blocks, next to appendPlainText of the same lines, one call per line, into a view set up
//    alike. Counters: "ours_ms", "ref_ms", "speedup" (the reference's time over ours, the median of
//    the rounds; goal at least 2), "lines_per_s", and beside them "lines_per_s_at_30ms_ticks": the
//    lines one tick moves within its budget from a full channel, at one tick every 30 ms.
//  - BM_ErrorDialogLargeLog: the error dialog built and first shown over an 8 MiB log file, next to
//    reading the file and one setPlainText of its text into a shown view of the same size and font.
//    Counters: "ours_ms", "ref_ms", "ratio" (goal at most 1), and "read_ms" (reading the file alone).
// Both print the machine load beside them.

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/dialog/dialog_error.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/widget/logwidget.h"
#include "qm/app/productinfo.h"
#include "qm/core/channel.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "gui_app_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qm::bench::StartedApplication;

using bench_clock = std::chrono::steady_clock;

constexpr int kLines = 100000;
constexpr int kRound = 5000;
constexpr int kBlocks = 4000;

// Lines shaped like the log's own: prefix, text, line feed; about 100 bytes each.
std::vector<std::string> make_lines() {
    std::vector<std::string> lines;
    lines.reserve(kLines);
    for (int i = 0; i < kLines; ++i) {
        char text[160];
        std::snprintf(
            text, sizeof(text),
            "[12:34:56.%03d   Camera     Info:%3d] camera %04d photo saved: TWP_%06d.JPG (%d bytes)\n",
            i % 1000, i % 16, i % 100, i, 1000000 + i);
        lines.emplace_back(text);
    }
    return lines;
}

bool feed(const std::vector<std::string>& lines, int first, int count) {
    for (int i = first; i < first + count; ++i)
        if (!qm::channel_write(qm::log_channel(), 0, lines[size_t(i)].c_str(), lines[size_t(i)].size() + 1))
            return false;
    return true;
}

void set_up_view(QPlainTextEdit& view) {
    QFont font(QStringLiteral("Courier New"), 10);
    font.setStyleHint(QFont::TypeWriter);
    view.setFont(font);
    view.setReadOnly(true);
    view.setUndoRedoEnabled(false);
    view.setMaximumBlockCount(kBlocks);
}

void BM_LogPanelConsume(benchmark::State& state) {
    StartedApplication started("qm-logpanel-bench");
    if (!started.ok) {
        state.SkipWithError("the application did not start");
        return;
    }
    qm::log_attach_reader();
    qm::AppContext().options().lineHistory = kBlocks;
    const std::vector<std::string> lines = make_lines();
    std::vector<QString> texts;
    texts.reserve(lines.size());
    for (const std::string& line : lines)
        texts.push_back(QString::fromUtf8(line.data(), qsizetype(line.size() - 1)));

    qm::LogWidget panel;
    QPlainTextEdit reference;
    set_up_view(reference);

    auto ours = [&](double& seconds) {
        seconds = 0;
        for (int first = 0; first < kLines; first += kRound) {
            if (!feed(lines, first, kRound)) return false;
            const auto start = bench_clock::now();
            while (!qm::channel_is_empty(qm::log_channel()))
                panel.consumeLog();
            panel.consumeLog();
            seconds += qm::bench::seconds_since(start);
        }
        return true;
    };
    auto theirs = [&](double& seconds) {
        const auto start = bench_clock::now();
        for (const QString& text : texts)
            reference.appendPlainText(text);
        seconds = qm::bench::seconds_since(start);
        return true;
    };
    const qm::bench::Rounds result = qm::bench::run_rounds(state, ours, theirs);
    if (!result.all_ok) state.SkipWithError("a side failed");

    // One tick's share from a full channel.
    double atTicks = 0;
    if (feed(lines, 0, kRound)) {
        qm::channel_t& channel = qm::log_channel();
        panel.consumeLog();
        int left = 0;
        const void* bytes = nullptr;
        qm::u64 size = 0;
        while (qm::channel_read_lock(channel, &bytes, &size)) {
            ++left;
            qm::channel_read_unlock(channel);
        }
        atTicks = double(kRound - left) * (1000.0 / 30.0);
        panel.consumeLog();
    }
    qm::log_detach_reader();

    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? result.ours_total / n * 1e3 : 0;
    state.counters["ref_ms"] = n > 0 ? result.reference_total / n * 1e3 : 0;
    state.counters["speedup"] = result.ratio > 0 ? 1.0 / result.ratio : 0;
    state.counters["lines_per_s"] = result.ours_total > 0 ? n * kLines / result.ours_total : 0;
    state.counters["lines_per_s_at_30ms_ticks"] = atTicks;
    qm::bench::report_load(state);
}
BENCHMARK(BM_LogPanelConsume)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_LogPanelConsume,
                  {.counter = "speedup",
                   .reference = "appendPlainText of the same lines, one call per line (its time / ours)",
                   .goal = ">= 2"});

void BM_ErrorDialogLargeLog(benchmark::State& state) {
    StartedApplication started("qm-logpanel-bench", qm::CONTEXTFLAG_OpenLog);
    if (!started.ok) {
        state.SkipWithError("the application did not start");
        return;
    }
    const std::string path = qm::string_cstr(qm::context_log_path());
    {
        qm::log_flush();
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::vector<std::string> lines = make_lines();
        size_t written = 0;
        for (size_t i = 0; written < 8u * 1024u * 1024u; i = (i + 1) % lines.size()) {
            out << lines[i];
            written += lines[i].size();
        }
    }
    double readSeconds = 0;
    int reads = 0;
    auto ours = [&](double& seconds) {
        const auto start = bench_clock::now();
        {
            qm::ErrorDialog dialog;
            dialog.show();
            QCoreApplication::processEvents();
        }
        seconds = qm::bench::seconds_since(start);
        return true;
    };
    auto theirs = [&](double& seconds) {
        const auto start = bench_clock::now();
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::ReadOnly)) return false;
        const QString text = QString::fromUtf8(file.readAll());
        readSeconds += qm::bench::seconds_since(start);
        ++reads;
        {
            QPlainTextEdit view;
            set_up_view(view);
            view.setMaximumBlockCount(0);
            view.resize(800, 300);
            view.setPlainText(text);
            view.show();
            QCoreApplication::processEvents();
        }
        seconds = qm::bench::seconds_since(start);
        return true;
    };
    const qm::bench::Rounds result = qm::bench::run_rounds(state, ours, theirs);
    if (!result.all_ok) state.SkipWithError("a side failed");
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? result.ours_total / n * 1e3 : 0;
    state.counters["ref_ms"] = n > 0 ? result.reference_total / n * 1e3 : 0;
    state.counters["ratio"] = result.ratio;
    state.counters["read_ms"] = reads ? readSeconds / reads * 1e3 : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_ErrorDialogLargeLog)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_ErrorDialogLargeLog,
                  {.counter = "ratio",
                   .reference = "reading the same 8 MiB log and one setPlainText of its text",
                   .goal = "<= 1"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
