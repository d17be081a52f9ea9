// The photo table model over a catalogue of 10,000 photos: 100 photos inserted in one transaction
// through a connection whose changes are reported (as another thread's writes are in the program),
// then, timed, the GUI thread's dispatch and a read of every cell of the 100 new rows. The reference
// is raw SQLite running the model's own row query for the same 100 ids on its own connection to the
// same file, its 100 rows inserted by another raw connection (without reports), so both readers find
// another connection's commit. The two sides alternate. Counters: "ratio" (ours
// divided by the reference; goal at most 1.5), "ours_ms", "ref_ms"; beside them "select_ms" (one
// SELECT of the 100 rows by an id range) and "reload_ms" (the model's reload of every id), and the
// machine load.

#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/context.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "sqlite_reference.h"
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

constexpr int kPhotos = 10000;
constexpr int kNew = 100;
using bench_clock = std::chrono::steady_clock;

// One INSERT of n photos with every shown column set, ids from `first`.
std::string insert_sql(long long first, int n) {
    std::string sql = "INSERT INTO photos (id, uuid, camera_id, node_id, location, name, computed_name, "
                      "batch_num, session_num, session_name, width, height, format, aperture, shutter_speed, "
                      "iso, focal_length, num_bytes, date_captured, barcode_info, backup_status, rating, "
                      "is_hidden, is_image, is_saved) VALUES ";
    for (int i = 0; i < n; ++i) {
        const std::string id = std::to_string(first + i);
        sql += (i ? "," : "");
        sql += "(" + id + ", 'uuid-" + id + "', " + std::to_string(1 + i % 8) + ", 1, 'Local Disk', 'TWP_" +
               id + ".JPG', 'TWP_" + id +
               ".JPG', 3, 7, 'Session', 6000, 4000, 'JPEG', '5.6', '1/125', '400', '50', " +
               std::to_string(20000000 + i) + ", '2026-12-01 10:00:00', 'QR-" + id + "', 'None', " +
               std::to_string(i % 6) + ", 0, 1, 1)";
    }
    return sql + ";";
}

struct Catalogue {
    std::filesystem::path folder = qm::bench::make_temp_folder("qm-model-bench");
    std::string file = (folder / "catalogue.sqlite").string();
    Catalogue() {
        qm::SchemaContext schema(false);
        schema.open(qm::String(file.c_str()));
        schema.connection().execute(qm::sqltext_schema());
        std::string rig = "BEGIN; INSERT INTO nodes (id, address, name) VALUES (1, 'local', 'Studio');";
        for (int c = 1; c <= 8; ++c)
            rig += "INSERT INTO camera_metadata (camera_id, name) VALUES (" + std::to_string(c) +
                   ", 'Camera " + std::to_string(c) + "');";
        for (int first = 1; first <= kPhotos; first += 500)
            rig += insert_sql(first, 500);
        schema.connection().execute(qm::String((rig + "COMMIT;").c_str()));
        qm::SchemaContext().radio().dispatch();
    }
    ~Catalogue() {
        qm::SchemaContext(false).close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void BM_PhotoModelNewRows(benchmark::State& state) {
    qm::context_init();
    {
        Catalogue catalogue;
        qm::PhotoGridModel model;
        // Our writer: a connection of this process, whose changes the radio reports.
        qm::DbConnection writer;
        writer.open(qm::String(catalogue.file.c_str()));
        // The reference: raw SQLite on its own connection.
        // raw reads, rawWriter writes, as our model reads what another connection wrote.
        sqlite3* raw = qm::bench::open_reference_connection(catalogue.file);
        sqlite3* rawWriter = qm::bench::open_reference_connection(catalogue.file);
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(raw, (std::string(qm::bench::kPhotoRowSelect) + "WHERE p.id = ?").c_str(), -1,
                           &row, nullptr);
        sqlite3_stmt* range = nullptr;
        sqlite3_prepare_v2(raw,
                           (std::string(qm::bench::kPhotoRowSelect) + "WHERE p.id BETWEEN ? AND ?").c_str(),
                           -1, &range, nullptr);
        long long next = 1000000;
        double select_seconds = 0, reload_seconds = 0, dispatch_seconds = 0;
        int rounds = 0;
        bool ok = model.rowCount() == kPhotos && row && range;
        qm::u64 sink = 0;

        auto ours = [&](double& seconds) {
            const long long first = next;
            next += kNew;
            writer.execute(qm::String(("BEGIN;" + insert_sql(first, kNew) + "COMMIT;").c_str()));
            const auto start = bench_clock::now();
            qm::SchemaContext().radio().dispatch();
            dispatch_seconds += qm::bench::seconds_since(start);
            const int rows = model.rowCount();
            for (int r = rows - kNew; r < rows; ++r)
                for (int column = 0; column < int(qm::PHOTOGRIDCOLUMN_Count); ++column)
                    sink += qm::u64(model.data(model.index(r, column), Qt::DisplayRole).isValid());
            seconds = qm::bench::seconds_since(start);
            const bool added = rows == kPhotos + kNew && model.rowId(rows - 1) == first + kNew - 1;
            writer.execute(
                qm::String(("DELETE FROM photos WHERE id >= " + std::to_string(first) + ";").c_str()));
            qm::SchemaContext().radio().dispatch();
            return added && model.rowCount() == kPhotos;
        };
        auto reference = [&](double& seconds) {
            const long long first = next;
            next += kNew;
            sqlite3_exec(rawWriter, ("BEGIN;" + insert_sql(first, kNew) + "COMMIT;").c_str(), nullptr,
                         nullptr, nullptr);
            const auto start = bench_clock::now();
            for (long long id = first; id < first + kNew; ++id) {
                sqlite3_bind_int64(row, 1, id);
                if (sqlite3_step(row) == SQLITE_ROW)
                    for (int column = 0; column < int(qm::PHOTOGRIDCOLUMN_Count); ++column)
                        sink += qm::u64(sqlite3_column_bytes(row, column));
                sqlite3_reset(row);
            }
            seconds = qm::bench::seconds_since(start);
            // Beside: the same rows with one statement, and the model's reload.
            const auto select_start = bench_clock::now();
            sqlite3_bind_int64(range, 1, first);
            sqlite3_bind_int64(range, 2, first + kNew - 1);
            int selected = 0;
            while (sqlite3_step(range) == SQLITE_ROW) {
                ++selected;
                for (int column = 0; column < int(qm::PHOTOGRIDCOLUMN_Count); ++column)
                    sink += qm::u64(sqlite3_column_bytes(range, column));
            }
            sqlite3_reset(range);
            select_seconds += qm::bench::seconds_since(select_start);
            sqlite3_exec(rawWriter, ("DELETE FROM photos WHERE id >= " + std::to_string(first) + ";").c_str(),
                         nullptr, nullptr, nullptr);
            const auto reload_start = bench_clock::now();
            model.reload();
            reload_seconds += qm::bench::seconds_since(reload_start);
            ++rounds;
            return selected == kNew && model.rowCount() == kPhotos;
        };
        const qm::bench::Rounds result =
            ok ? qm::bench::run_rounds(state, ours, reference) : qm::bench::Rounds{};
        if (!ok || !result.all_ok) state.SkipWithError("a side failed");
        benchmark::DoNotOptimize(sink);
        qm::bench::report_rounds(state, result);
        state.counters["select_ms"] = rounds ? select_seconds / rounds * 1e3 : 0;
        state.counters["reload_ms"] = rounds ? reload_seconds / rounds * 1e3 : 0;
        state.counters["dispatch_ms"] = rounds ? dispatch_seconds / rounds * 1e3 : 0;
        qm::bench::report_load(state);
        sqlite3_finalize(row);
        sqlite3_finalize(range);
        sqlite3_close(raw);
        sqlite3_close(rawWriter);
        writer.close();
    }
    qm::context_term();
}
BENCHMARK(BM_PhotoModelNewRows)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_PhotoModelNewRows,
                  {.counter = "ratio",
                   .reference = "raw sqlite3 running the model's row query for the same 100 ids",
                   .goal = "<= 1.5",
                   .every_repetition = true});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
