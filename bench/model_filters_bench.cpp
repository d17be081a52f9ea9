// The photo browser's filter proxy (qm::FilteredPhotoModel: hidden photos off, dynamic, sorted by
// Added) over the application's photo model with 10,000 photos, inside the started windowed
// application (the photo model alone, without the other shared models): 100 photos inserted in one
// transaction through a connection whose changes are reported (as another thread's writes are in the
// program), then, timed, the GUI thread's dispatch and a read through the proxy of every cell of the 100 new
// rows. The reference is raw SQLite on its own connection to the same file running the photo row query for
// the same 100 ids, after the same insert by another raw connection. The two sides alternate. Counters:
// "ratio" (ours divided by the reference; goal at most 2), "ours_ms", "ref_ms", "dispatch_ms" and the machine
// load. The second run sets a camera group filter as well (one catalogue lookup per tested row; half the new
// photos pass) and prints its own ratio beside the first.

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_filteredphoto.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/productinfo.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "gui_app_support.h"
#include "sqlite_reference.h"
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using qm::bench::StartedApplication;

const std::string kPhotoRowQuery = std::string(qm::bench::kPhotoRowSelect) + "WHERE p.id = ?";

constexpr int kPhotos = 10000;
constexpr int kNew = 100;
constexpr int kCameras = 8;
using bench_clock = std::chrono::steady_clock;

// n photos from id `first`, added one second apart from the id's second (so the newest sort last),
// every tenth of the first 10,000 hidden, on cameras 1 to 8 in turn.
std::string insert_sql(long long first, int n) {
    std::string sql = "INSERT INTO photos (id, uuid, camera_id, node_id, location, name, computed_name, "
                      "batch_num, session_num, session_name, width, height, format, aperture, shutter_speed, "
                      "iso, focal_length, num_bytes, date_captured, date_added, barcode_info, backup_status, "
                      "rating, is_hidden, is_image, is_saved) VALUES ";
    for (int i = 0; i < n; ++i) {
        const long long id = first + i;
        const std::string text = std::to_string(id);
        char added[64];
        std::snprintf(added, sizeof(added), "datetime('2026-01-01', '+%lld seconds')", id);
        sql += (i ? "," : "");
        sql += "(" + text + ", 'uuid-" + text + "', " + std::to_string(1 + id % kCameras) +
               ", 77, 'Local Disk', 'TWP_" + text + ".JPG', 'TWP_" + text +
               ".JPG', 3, 7, 'Session', 6000, 4000, 'JPEG', '5.6', '1/125', '400', '50', " +
               std::to_string(20000000 + i) + ", '2026-12-01 10:00:00', " + added + ", 'QR-" + text +
               "', 'None', " + std::to_string(i % 6) + ", " + (id <= kPhotos && id % 10 == 0 ? "1" : "0") +
               ", 1, 1)";
    }
    return sql + ";";
}

void BM_PhotoFilterNewRows(benchmark::State& state) {
    const bool byGroup = state.range(0) != 0;
    StartedApplication started("qm-filters-bench");
    if (!started.ok) {
        state.SkipWithError("the application did not start");
        return;
    }
    const std::string file = started.databaseFile();
    {
        std::string rig = "BEGIN; INSERT INTO nodes (id, address, name) VALUES (77, 'bench-node', 'Studio');";
        for (int c = 1; c <= kCameras; ++c)
            rig += "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (" + std::to_string(c) +
                   ", 'Camera " + std::to_string(c) + "', '" + (c % 2 ? "Front" : "Back") + "');";
        for (int first = 1; first <= kPhotos; first += 500)
            rig += insert_sql(first, 500);
        qm::SchemaContext().connection().execute(qm::String((rig + "COMMIT;").c_str()));
        qm::SchemaContext().radio().dispatch();
    }
    {
        // The photo model alone: the application's other shared models (nodes and barcodes follow
        // photos too) would add their own mapping queries to each dispatch, which the table models'
        // benchmark measures. The proxy is the photo browser's, set over it.
        qm::PhotoGridModel photos;
        qm::FilteredPhotoModel proxy;
        proxy.setSourceModel(&photos);
        proxy.showHidden(false);
        proxy.showOnCard(true);
        proxy.setDynamicSortFilter(true);
        proxy.setSortCaseSensitivity(Qt::CaseSensitive);
        proxy.sort(qm::PHOTOGRIDCOLUMN_Added, Qt::AscendingOrder);
        if (byGroup) proxy.setFilterGroup("Front");
        const int shown = proxy.rowCount();
        const int newShown = byGroup ? kNew / 2 : kNew;

        qm::DbConnection writer;
        writer.open(qm::String(file.c_str()));
        sqlite3* raw = qm::bench::open_reference_connection(file);
        sqlite3* rawWriter = qm::bench::open_reference_connection(file);
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(raw, kPhotoRowQuery.c_str(), -1, &row, nullptr);
        bool ok = photos.rowCount() == kPhotos && shown == (byGroup ? kPhotos / 2 : kPhotos) - kPhotos / 10 &&
                  row != nullptr;
        long long next = 1000000;
        double dispatch_seconds = 0;
        int rounds = 0;
        qm::u64 sink = 0;

        auto ours = [&](double& seconds) {
            const long long first = next;
            next += kNew;
            writer.execute(qm::String(("BEGIN;" + insert_sql(first, kNew) + "COMMIT;").c_str()));
            const auto start = bench_clock::now();
            qm::SchemaContext().radio().dispatch();
            dispatch_seconds += qm::bench::seconds_since(start);
            // The newest photos sort last.
            const int rows = proxy.rowCount();
            for (int r = rows - newShown; r < rows; ++r)
                for (int column = 0; column < int(qm::PHOTOGRIDCOLUMN_Count); ++column)
                    sink += qm::u64(proxy.data(proxy.index(r, column), Qt::DisplayRole).isValid());
            seconds = qm::bench::seconds_since(start);
            ++rounds;
            const bool added =
                rows == shown + newShown && qm::PhotoGridModel::idFromIndex(proxy.index(rows - 1, 0)).value ==
                                                first + kNew - (byGroup ? 2 : 1);
            writer.execute(
                qm::String(("DELETE FROM photos WHERE id >= " + std::to_string(first) + ";").c_str()));
            qm::SchemaContext().radio().dispatch();
            return added && proxy.rowCount() == shown;
        };
        auto reference = [&](double& seconds) {
            const long long first = next;
            next += kNew;
            sqlite3_exec(rawWriter, ("BEGIN;" + insert_sql(first, kNew) + "COMMIT;").c_str(), nullptr,
                         nullptr, nullptr);
            const auto start = bench_clock::now();
            int found = 0;
            for (long long id = first; id < first + kNew; ++id) {
                sqlite3_bind_int64(row, 1, id);
                if (sqlite3_step(row) == SQLITE_ROW) {
                    ++found;
                    for (int column = 0; column < int(qm::PHOTOGRIDCOLUMN_Count); ++column)
                        sink += qm::u64(sqlite3_column_bytes(row, column));
                }
                sqlite3_reset(row);
            }
            seconds = qm::bench::seconds_since(start);
            // The raw connections are not reported: the model never saw these rows.
            sqlite3_exec(rawWriter, ("DELETE FROM photos WHERE id >= " + std::to_string(first) + ";").c_str(),
                         nullptr, nullptr, nullptr);
            return found == kNew;
        };
        const qm::bench::Rounds result =
            ok ? qm::bench::run_rounds(state, ours, reference) : qm::bench::Rounds{};
        if (!ok || !result.all_ok) state.SkipWithError("a side failed");
        benchmark::DoNotOptimize(sink);
        qm::bench::report_rounds(state, result);
        state.counters["dispatch_ms"] = rounds ? dispatch_seconds / rounds * 1e3 : 0;
        qm::bench::report_load(state);
        sqlite3_finalize(row);
        sqlite3_close(raw);
        sqlite3_close(rawWriter);
        writer.close();
    }
}
// 0: hidden photos off, sorted by Added; 1: and the camera group "Front".
BENCHMARK(BM_PhotoFilterNewRows)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"group"})
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_PhotoFilterNewRows,
                  {.row = "group:0",
                   .counter = "ratio",
                   .reference = "raw sqlite3 running the photo row query for the same 100 ids",
                   .goal = "<= 2"});
QM_BENCH_HEADLINE(BM_PhotoFilterNewRows,
                  {.row = "group:1",
                   .counter = "ratio",
                   .reference = "raw sqlite3 running the photo row query for the same 100 ids",
                   .goal = "none"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
