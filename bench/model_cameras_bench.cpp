// The camera table model while a rig comes up, inside the started windowed application: N cameras
// of one make and model (N = 100, 300, 1000) listed Disconnected with fifteen settings each, then
// brought up 16 at a time as the camera thread opens them -- for each camera its make and model
// stored again (the statement the grid runs for a camera that describes itself, which rewrites the
// existing model row) and its status set to Ready, through the GUI thread's own connection -- each
// group of 16 followed, timed, by the GUI thread's dispatch and a read of every cell of the 16 rows
// (as a view shows them). A filter over the model that keeps Ready and Busy cameras (as the panels
// that list cameras have) tests the status of every row it is told changed.
// The reference is raw SQLite on its own connection to the same file, after the same writes by a
// raw connection: the camera table's two row lookups once for each camera that came up -- the
// reading a table that refreshes only the cameras that changed cannot avoid. The two sides
// alternate, one whole rig per round. Counters: "ratio" (ours divided by the reference; no goal), "ours_ms",
// "ref_ms" (per rig) and the machine load.

#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_filteredcamera.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "gui_app_support.h"
#include "sqlite_reference.h"
#include <sqlite3.h>

#include <chrono>
#include <string>

namespace {

using qm::bench::StartedApplication;
using bench_clock = std::chrono::steady_clock;

constexpr int kPerPass = 16;
const char* const kMake = "Nikon Corporation";
const char* const kModel = "Z 6III";

// Steps a bound statement through its rows, adding up the bytes of every column; the rows read.
int read_all(sqlite3_stmt* statement, qm::u64& sink) {
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        for (int column = 0; column < sqlite3_column_count(statement); ++column)
            sink += qm::u64(sqlite3_column_bytes(statement, column));
    }
    sqlite3_reset(statement);
    return rows;
}

// The node, the model (through the catalogue's own statement) and the N cameras, Disconnected.
bool seed_rig(int cameras, qm::CameraModelId& model) {
    qm::SchemaContext schema;
    {
        qm::DbTransaction transaction = schema.beginTransaction();
        model = schema.insertCameraModel(transaction, qm::String(kMake), qm::String(kModel));
        if (!transaction.commit() || !model.isValid()) return false;
    }
    std::string sql =
        "BEGIN; INSERT INTO nodes (id, address, name, status) VALUES (101, 'rig-node', 'Rig', 'Ready');";
    for (int c = 1; c <= cameras; ++c) {
        const std::string id = std::to_string(c);
        sql += "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES (" +
               id + ", " + std::to_string(model.value) + ", 'k" + id + "', 'S" + id +
               "', 101, 'Disconnected');"
               "INSERT INTO camera_metadata (camera_id, name) VALUES (" +
               id + ", 'Camera " + id + "');";
        for (qm::u32 k = 0; k < qm::CAMERAPROPERTYTYPE_Count; ++k)
            sql += "INSERT INTO camera_properties (camera_id, property_type, is_writeable, value) VALUES (" +
                   id + ", '" + qm::string_cstr(qm::CameraPropertyType_to_string(qm::CameraPropertyType(k))) +
                   "', 1, 'v" + std::to_string(k) + "');";
    }
    if (!schema.connection().execute(qm::String((sql + "COMMIT;").c_str()))) return false;
    schema.radio().dispatch();
    return true;
}

// Every cell of the rows first .. first + count - 1 (model rows in id order).
qm::u64 read_rows(const QAbstractItemModel& model, int first, int count) {
    qm::u64 valid = 0;
    for (int row = first; row < first + count && row < model.rowCount(); ++row)
        for (int column = 0; column < model.columnCount(); ++column)
            valid += qm::u64(model.data(model.index(row, column), Qt::DisplayRole).isValid());
    return valid;
}

void BM_CameraTableRigComesUp(benchmark::State& state) {
    const int cameras = int(state.range(0));
    StartedApplication started("qm-cameras-bench");
    qm::CameraModelId modelId;
    if (!started.ok || !seed_rig(cameras, modelId)) {
        state.SkipWithError("the application or its rig did not start");
        return;
    }
    const std::string file = started.databaseFile();
    qm::CameraGridModel model;
    qm::FilteredCameraModel filter;
    filter.setSourceModel(&model);
    filter.setStatuses({int(qm::CAMERASTATUS_Ready), int(qm::CAMERASTATUS_Busy)});
    sqlite3* raw = qm::bench::open_reference_connection(file);
    sqlite3* rawWriter = qm::bench::open_reference_connection(file);
    sqlite3_stmt* row = nullptr;
    sqlite3_stmt* settings = nullptr;
    if (raw) {
        sqlite3_prepare_v2(raw, qm::CameraGridModel::kRowQuery, -1, &row, nullptr);
        sqlite3_prepare_v2(raw, qm::CameraGridModel::kSettingsQuery, -1, &settings, nullptr);
    }
    const std::string modelUpsert = "INSERT INTO camera_models (make, model) VALUES ('" + std::string(kMake) +
                                    "', '" + kModel +
                                    "') ON CONFLICT (make, model) DO UPDATE SET make = make;";
    const bool ok =
        raw && rawWriter && row && settings && model.rowCount() == cameras && filter.rowCount() == 0;
    qm::u64 sink = read_rows(model, 0, cameras);

    // Every camera back to Disconnected, reported and read (untimed).
    auto reset = [&] {
        qm::SchemaContext schema;
        schema.connection().execute(qm::String("UPDATE cameras SET status = 'Disconnected';"));
        schema.radio().dispatch();
        sink += read_rows(model, 0, cameras);
    };
    auto ours = [&](double& seconds) {
        qm::SchemaContext schema;
        seconds = 0;
        for (int first = 1; first <= cameras; first += kPerPass) {
            const int last = std::min(cameras, first + kPerPass - 1);
            for (int c = first; c <= last; ++c) {
                qm::DbTransaction transaction = schema.beginTransaction();
                schema.insertCameraModel(transaction, qm::String(kMake), qm::String(kModel));
                schema.connection().execute(qm::String(
                    ("UPDATE cameras SET status = 'Ready' WHERE id = " + std::to_string(c) + ";").c_str()));
                if (!transaction.commit()) return false;
            }
            const auto start = bench_clock::now();
            schema.radio().dispatch();
            sink += read_rows(model, first - 1, last - first + 1);
            seconds += qm::bench::seconds_since(start);
        }
        const bool allShown = filter.rowCount() == cameras;
        reset();
        return allShown;
    };
    auto reference = [&](double& seconds) {
        seconds = 0;
        int found = 0;
        for (int first = 1; first <= cameras; first += kPerPass) {
            const int last = std::min(cameras, first + kPerPass - 1);
            for (int c = first; c <= last; ++c)
                sqlite3_exec(rawWriter,
                             (modelUpsert +
                              "UPDATE cameras SET status = 'Ready' WHERE id = " + std::to_string(c) + ";")
                                 .c_str(),
                             nullptr, nullptr, nullptr);
            const auto start = bench_clock::now();
            for (int c = first; c <= last; ++c) {
                sqlite3_bind_int64(row, 1, c);
                if (read_all(row, sink) == 1) ++found;
                sqlite3_bind_int64(settings, 1, c);
                read_all(settings, sink);
            }
            seconds += qm::bench::seconds_since(start);
        }
        // The writes were not reported: the model reads the catalogue again.
        sqlite3_exec(rawWriter, "UPDATE cameras SET status = 'Disconnected';", nullptr, nullptr, nullptr);
        model.reload();
        sink += read_rows(model, 0, cameras);
        return found == cameras;
    };
    const qm::bench::Rounds result = ok ? qm::bench::run_rounds(state, ours, reference) : qm::bench::Rounds{};
    if (!ok || !result.all_ok) state.SkipWithError("a side failed");
    benchmark::DoNotOptimize(sink);
    qm::bench::report_rounds(state, result);
    qm::bench::report_load(state);
    sqlite3_finalize(row);
    sqlite3_finalize(settings);
    sqlite3_close(raw);
    sqlite3_close(rawWriter);
}
BENCHMARK(BM_CameraTableRigComesUp)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(
    BM_CameraTableRigComesUp,
    {.counter = "ratio",
     .reference = "raw sqlite3 running the camera table's two row lookups once per camera that came up",
     .goal = "none"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
