// The node and barcode table models over a catalogue of 10,000 photos on three nodes and 1,000
// barcodes, every row of both read once (cached), inside the started windowed application: one shot
// of 100 cameras on one node -- 100 photos inserted in one transaction, then each of them updated on
// its own, through a connection whose changes are reported (as another thread's writes are in the
// program) -- then, timed, the GUI thread's dispatch and a read of every cell of the refreshed rows.
// The reference is raw SQLite on its own connection to the same file, after the same writes by
// another raw connection: the node and barcode mapping statements for each reported photo id, then
// the node row query of that node. The two sides alternate. Counters: "ratio" (ours divided by the
// reference; goal at most 1.3), "ours_ms", "ref_ms"; beside them "photo_rows_ms" (the photo table's
// row query for the same 100 ids) and the machine load.

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_nodegrid.h"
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
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using qm::bench::StartedApplication;

const std::string kPhotoRowQuery = std::string(qm::bench::kPhotoRowSelect) + "WHERE p.id = ?";

constexpr int kPhotos = 10000;
constexpr int kBarcodes = 1000;
constexpr int kShot = 100;
constexpr long long kShotNode = 12;
using bench_clock = std::chrono::steady_clock;

const char* const kNodeRowQuery =
    "SELECT n.status, n.name, n.address, n.network_mode,"
    " (SELECT COUNT(*) FROM cameras c WHERE c.node_id = n.id AND c.status IN ('Ready', 'Busy', 'Error'))"
    " AS num_connected,"
    " n.transfer_rate, n.mps_in, n.mps_out, n.ping, n.disk_space, n.mem_usage, n.version, n.platform,"
    " n.offset_from_localtime_ms, n.init_ms,"
    " (SELECT COUNT(*) FROM cameras c WHERE c.node_id = n.id) AS num_cameras,"
    " (SELECT COUNT(*) FROM photos p WHERE p.node_id = n.id) AS num_photos"
    " FROM nodes n WHERE n.id = ?";

// n photos from id `first`, the camera of photo k being 1 + k % 100, on the node.
std::string insert_sql(long long first, int n, long long node) {
    std::string sql =
        "INSERT INTO photos (id, uuid, camera_id, node_id, location, name, format, num_bytes) VALUES ";
    for (int i = 0; i < n; ++i) {
        const std::string id = std::to_string(first + i);
        sql += (i ? "," : "");
        sql += "(" + id + ", 'uuid-" + id + "', " + std::to_string(1 + i % 100) + ", " +
               std::to_string(node) + ", 'Camera', 'TWP_" + id + ".JPG', 'JPEG', 0)";
    }
    return sql + ";";
}

// The shot: 100 photos in one transaction, then each one's download recorded on its own.
std::string shot_sql(long long first) {
    std::string sql = "BEGIN;" + insert_sql(first, kShot, kShotNode) + "COMMIT;";
    for (int i = 0; i < kShot; ++i)
        sql += "UPDATE photos SET location = 'Local Disk', num_bytes = 25000000, is_saved = 1 WHERE id = " +
               std::to_string(first + i) + ";";
    return sql;
}

// The row of the record id (its user role).
int row_of(const QAbstractItemModel& model, long long id) {
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.data(model.index(row, 0), Qt::UserRole).toLongLong() == id) return row;
    return -1;
}

// Every cell of every row, so the caches hold them all.
qm::u64 read_all(const QAbstractItemModel& model) {
    qm::u64 valid = 0;
    for (int row = 0; row < model.rowCount(); ++row)
        for (int column = 0; column < model.columnCount(); ++column)
            valid += qm::u64(model.data(model.index(row, column), Qt::DisplayRole).isValid());
    return valid;
}

void BM_NodeAndBarcodeModelsShot(benchmark::State& state) {
    StartedApplication started("qm-tables-bench");
    if (!started.ok) {
        state.SkipWithError("the application did not start");
        return;
    }
    const std::string file = started.databaseFile();
    {
        std::string rig =
            "BEGIN; INSERT INTO nodes (id, address, name, status) VALUES (11, 'n1', 'One', 'Ready'),"
            " (12, 'n2', 'Two', 'Ready'), (13, 'n3', 'Three', 'Ready');";
        for (int c = 1; c <= 100; ++c)
            rig +=
                "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES (" +
                std::to_string(c) + ", 1, 'k" + std::to_string(c) + "', 'S" + std::to_string(c) + "', " +
                std::to_string(11 + c % 3) +
                ", 'Ready');"
                "INSERT INTO camera_metadata (camera_id, name) VALUES (" +
                std::to_string(c) + ", 'Camera " + std::to_string(c) + "');";
        for (int first = 1; first <= kPhotos; first += 500)
            rig += insert_sql(first, 500, 11 + (first / 500) % 3);
        for (int b = 1; b <= kBarcodes; ++b)
            rig +=
                "INSERT INTO barcodes (uuid, origin, format, display_text, photo_id, camera_id) VALUES ('b" +
                std::to_string(b) + "', 'PHOTO', 'QRCode', 'SKU-" + std::to_string(b) + "', " +
                std::to_string(b * 10) + ", " + std::to_string(1 + b % 100) + ");";
        qm::SchemaContext().connection().execute(qm::String((rig + "COMMIT;").c_str()));
        qm::SchemaContext().radio().dispatch();
    }
    {
        qm::NodeGridModel nodes;
        qm::BarcodeGridModel barcodes;
        qm::DbConnection writer;
        writer.open(qm::String(file.c_str()));
        sqlite3* raw = qm::bench::open_reference_connection(file);
        sqlite3* rawWriter = qm::bench::open_reference_connection(file);
        sqlite3_stmt* nodeOfPhoto = nullptr;
        sqlite3_stmt* barcodesOfPhoto = nullptr;
        sqlite3_stmt* nodeRow = nullptr;
        sqlite3_stmt* photoRow = nullptr;
        sqlite3_prepare_v2(raw, "SELECT node_id FROM photos WHERE id = ?", -1, &nodeOfPhoto, nullptr);
        sqlite3_prepare_v2(raw, "SELECT id FROM barcodes WHERE photo_id = ?", -1, &barcodesOfPhoto, nullptr);
        sqlite3_prepare_v2(raw, kNodeRowQuery, -1, &nodeRow, nullptr);
        sqlite3_prepare_v2(raw, kPhotoRowQuery.c_str(), -1, &photoRow, nullptr);
        const int shotRow = row_of(nodes, kShotNode);
        bool ok = shotRow >= 0 && nodes.rowCount() == 4 && barcodes.rowCount() == kBarcodes && nodeOfPhoto &&
                  barcodesOfPhoto && nodeRow && photoRow;
        qm::u64 sink = read_all(nodes) + read_all(barcodes);
        const int nodePhotos =
            nodes.data(nodes.index(shotRow, qm::NODEGRIDCOLUMN_Photos), Qt::DisplayRole).toInt();
        long long next = 1000000;
        double photo_rows_seconds = 0;
        int rounds = 0;

        auto ours = [&](double& seconds) {
            const long long first = next;
            next += kShot;
            writer.execute(qm::String(shot_sql(first).c_str()));
            const auto start = bench_clock::now();
            qm::SchemaContext().radio().dispatch();
            // The refreshed row: the shot node's; no barcode points at the new photos.
            for (int column = 0; column < nodes.columnCount(); ++column)
                sink += qm::u64(nodes.data(nodes.index(shotRow, column), Qt::DisplayRole).isValid());
            seconds = qm::bench::seconds_since(start);
            const bool counted =
                nodes.data(nodes.index(shotRow, qm::NODEGRIDCOLUMN_Photos), Qt::DisplayRole).toInt() ==
                nodePhotos + kShot;
            writer.execute(
                qm::String(("DELETE FROM photos WHERE id >= " + std::to_string(first) + ";").c_str()));
            qm::SchemaContext().radio().dispatch();
            read_all(nodes);
            read_all(barcodes);
            return counted;
        };
        auto reference = [&](double& seconds) {
            const long long first = next;
            next += kShot;
            sqlite3_exec(rawWriter, shot_sql(first).c_str(), nullptr, nullptr, nullptr);
            const auto start = bench_clock::now();
            // The reported ids: the 100 inserted, then the 100 updated.
            for (int pass = 0; pass < 2; ++pass)
                for (long long id = first; id < first + kShot; ++id) {
                    for (sqlite3_stmt* mapping : {nodeOfPhoto, barcodesOfPhoto}) {
                        sqlite3_bind_int64(mapping, 1, id);
                        while (sqlite3_step(mapping) == SQLITE_ROW)
                            sink += qm::u64(sqlite3_column_int64(mapping, 0));
                        sqlite3_reset(mapping);
                    }
                }
            sqlite3_bind_int64(nodeRow, 1, kShotNode);
            int found = 0;
            if (sqlite3_step(nodeRow) == SQLITE_ROW) {
                ++found;
                for (int column = 0; column < 17; ++column)
                    sink += qm::u64(sqlite3_column_bytes(nodeRow, column));
            }
            sqlite3_reset(nodeRow);
            seconds = qm::bench::seconds_since(start);
            // Beside: the photo table's row query for the same 100 ids.
            const auto photo_start = bench_clock::now();
            for (long long id = first; id < first + kShot; ++id) {
                sqlite3_bind_int64(photoRow, 1, id);
                if (sqlite3_step(photoRow) == SQLITE_ROW)
                    for (int column = 0; column < 23; ++column)
                        sink += qm::u64(sqlite3_column_bytes(photoRow, column));
                sqlite3_reset(photoRow);
            }
            photo_rows_seconds += qm::bench::seconds_since(photo_start);
            ++rounds;
            sqlite3_exec(rawWriter, ("DELETE FROM photos WHERE id >= " + std::to_string(first) + ";").c_str(),
                         nullptr, nullptr, nullptr);
            // The deletions were not reported: the models read the catalogue again.
            nodes.reload();
            barcodes.reload();
            read_all(nodes);
            read_all(barcodes);
            return found == 1;
        };
        const qm::bench::Rounds result =
            ok ? qm::bench::run_rounds(state, ours, reference) : qm::bench::Rounds{};
        if (!ok || !result.all_ok) state.SkipWithError("a side failed");
        benchmark::DoNotOptimize(sink);
        qm::bench::report_rounds(state, result);
        state.counters["photo_rows_ms"] = rounds ? photo_rows_seconds / rounds * 1e3 : 0;
        qm::bench::report_load(state);
        for (sqlite3_stmt* statement : {nodeOfPhoto, barcodesOfPhoto, nodeRow, photoRow})
            sqlite3_finalize(statement);
        sqlite3_close(raw);
        sqlite3_close(rawWriter);
        writer.close();
    }
}
BENCHMARK(BM_NodeAndBarcodeModelsShot)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(
    BM_NodeAndBarcodeModelsShot,
    {.counter = "ratio",
     .reference = "raw sqlite3 running the node and barcode mapping statements and the node row query",
     .goal = "<= 1.3"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
