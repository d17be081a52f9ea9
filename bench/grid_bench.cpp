// The grid's periodic update next to raw SQLite running the same catalogue work on the same file
// (one connection each, WAL, synchronous NORMAL). The catalogue holds 10 nodes (the local one and 9
// network nodes) and 100 Ready cameras with 15 settings each. Counter "time_vs_sqlite": our time
// divided by raw SQLite's (goal: at most 1.3 for the update with both statistics flags raised);
// "load_1min": the machine's load average while the benchmark ran.
//  - UpdateWithFlags: grid_update with the camera and node statistics flags raised and the local
//    node's memory figure moved, so the local row is read and written; against the lost-camera update
//    in its transaction, the camera, node and incompatible-node queries, the warning queries, the
//    local row's two reads and its write, and the ids of the cameras in use, which the update reads
//    to know whether the settings must be compared again (they must here: the reference's own
//    writes are another connection's commits).
//  - UpdateWithoutFlags: grid_update with no flag raised; against the four warning queries and the
//    local row's read.
//  - ApplyCameraChange: grid_apply_camera of a status and battery change for each of the 100 cameras,
//    each stored in its own transaction; against the same three row reads (camera, model, metadata)
//    and one UPDATE of the three columns in its own transaction per camera (goal: at most 1.5).
//  - ApplyCameraUnchanged: grid_apply_camera of a description that changes nothing; against the three
//    row reads.

#include "qm/core/context.h"
#include "qm/core/enums.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridcamera.h"
#include "qm/schema/queries_cameradata.h"
#include "qm/schema/queries_cameras.h"
#include "qm/schema/queries_nodes.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int kCameras = 100;
constexpr int kNetworkNodes = 9;

const char* const k_settings[] = {
    "Aperture",          "ShutterSpeed", "ISO",          "Exposure",       "Quality",
    "ProgramMode",       "MeteringMode", "FocusMode",    "DriveMode",      "WhiteBalance",
    "ColourTemperature", "Storage",      "MirrorLockup", "PixelShiftMode", "ControlMode"};

struct Catalogue {
    std::filesystem::path folder;
    Catalogue() {
        folder = qm::bench::make_temp_folder("qm-grid-bench");
        qm::SchemaContext schema(false);
        schema.open(qm::String(path().c_str()));
        schema.connection().execute(qm::sqltext_schema());
        std::string sql = "BEGIN; INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                          "INSERT INTO nodes (address, is_network, version) VALUES ('local', 0, 'v6.7');";
        for (int n = 0; n < kNetworkNodes; ++n)
            sql += "INSERT INTO nodes (address, is_network, version, network_mode) VALUES ('10.0.0." +
                   std::to_string(n + 2) + "', 1, 'v6.7', 'P2P');";
        for (int c = 1; c <= kCameras; ++c) {
            const std::string id = std::to_string(c);
            sql += "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, batch_num, "
                   "powersource, battery_level) VALUES (" +
                   id + ", 1, 'Canon|EOS R5|" + id + "', '" + id + "', " + std::to_string(1 + c % 10) + ", " +
                   std::to_string(c % 3) + ", 'Battery', 80);";
            for (int s = 0; s < 15; ++s)
                sql += "INSERT INTO camera_properties (camera_id, property_type, value) VALUES (" + id +
                       ", '" + k_settings[s] + "', 'v" + std::to_string((c + s) % 4) + "');";
        }
        sql += "COMMIT;";
        schema.connection().execute(qm::string_make(sql.c_str()));
    }
    ~Catalogue() {
        qm::SchemaContext(false).close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path() const { return (folder / "catalogue.sqlite").string(); }

    // The grid's open made every camera Absent and every node Disconnected: the studio at work.
    void setWorking() const {
        qm::SchemaContext().connection().execute(qm::string_make(
            "UPDATE cameras SET status = 'Ready'; UPDATE nodes SET status = 'Ready' WHERE is_network = 1;"));
    }
};

// The reference: SQLite's C interface running the grid's SQL texts and the node row queries.
struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt* statements[qm::GRID_NUM_STATEMENTS] = {};
    sqlite3_stmt* get_node = nullptr;
    sqlite3_stmt* update_node = nullptr;
    sqlite3_stmt* cameras_in_use = nullptr;
    Raw(const std::string& file, const qm::string_t& cameras_in_use_sql) {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        for (qm::u32 i = 0; i < qm::GRID_NUM_STATEMENTS; ++i)
            sqlite3_prepare_v2(db, qm::string_cstr(qm::grid_sql_text(i)), -1, &statements[i], nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::GetNodeStatement::sqlText()), -1, &get_node, nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::UpdateNodeStatement::sqlText()), -1, &update_node,
                           nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(cameras_in_use_sql), -1, &cameras_in_use, nullptr);
    }
    ~Raw() {
        for (sqlite3_stmt* s : statements)
            sqlite3_finalize(s);
        sqlite3_finalize(get_node);
        sqlite3_finalize(update_node);
        sqlite3_finalize(cameras_in_use);
        sqlite3_close(db);
    }
    sqlite3_stmt* at(qm::GridStatement which) { return statements[which]; }
};

// Runs a statement to its end, reading every column of every row as the grid does.
void drain(sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c)
            benchmark::DoNotOptimize(sqlite3_column_text(s, c));
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

qm::String text_column(sqlite3_stmt* s, int c) {
    return qm::String(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                      qm::u64(sqlite3_column_bytes(s, c)));
}

qm::NodeRecord read_node(Raw& raw, qm::s64 id) {
    qm::NodeRecord row;
    sqlite3_stmt* s = raw.get_node;
    sqlite3_bind_int64(s, 1, id);
    if (sqlite3_step(s) == SQLITE_ROW) {
        row.id = qm::NodeId::normalised(sqlite3_column_int64(s, 0));
        row.address = text_column(s, 1);
        row.endpoint = text_column(s, 2);
        row.name = text_column(s, 3);
        row.status = qm::GridNodeStatus_from_string(text_column(s, 4));
        row.network_mode = qm::GridNetworkMode_from_string(text_column(s, 5));
        row.is_manual = sqlite3_column_int64(s, 6) != 0;
        row.is_network = sqlite3_column_int64(s, 7) != 0;
        row.is_liveview_consumer = sqlite3_column_int64(s, 8) != 0;
        row.transfer_rate = float(sqlite3_column_double(s, 9));
        row.mps_in = float(sqlite3_column_double(s, 10));
        row.mps_out = float(sqlite3_column_double(s, 11));
        row.ping = qm::s32(sqlite3_column_int64(s, 12));
        row.disk_space = qm::u64(sqlite3_column_int64(s, 13));
        row.mem_usage = qm::u64(sqlite3_column_int64(s, 14));
        row.version = text_column(s, 15);
        row.platform = text_column(s, 16);
        row.offset_from_localtime_ms = sqlite3_column_int64(s, 17);
        row.init_ms = sqlite3_column_int64(s, 18);
        row.created_at = text_column(s, 19);
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return row;
}

void bind_text(sqlite3_stmt* s, int param, const qm::string_t& text) {
    sqlite3_bind_text64(s, param, qm::string_cstr(text), qm::string_length(text), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

void write_node(Raw& raw, const qm::NodeRecord& row) {
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = raw.update_node;
    bind_text(s, 1, row.address);
    bind_text(s, 2, row.endpoint);
    bind_text(s, 3, row.name);
    bind_text(s, 4, qm::GridNodeStatus_to_string(row.status));
    bind_text(s, 5, qm::GridNetworkMode_to_string(row.network_mode));
    sqlite3_bind_int64(s, 6, row.is_manual);
    sqlite3_bind_int64(s, 7, row.is_network);
    sqlite3_bind_int64(s, 8, row.is_liveview_consumer);
    sqlite3_bind_double(s, 9, row.transfer_rate);
    sqlite3_bind_double(s, 10, row.mps_in);
    sqlite3_bind_double(s, 11, row.mps_out);
    sqlite3_bind_int64(s, 12, row.ping);
    sqlite3_bind_int64(s, 13, sqlite3_int64(row.disk_space));
    sqlite3_bind_int64(s, 14, sqlite3_int64(row.mem_usage));
    bind_text(s, 15, row.version);
    bind_text(s, 16, row.platform);
    sqlite3_bind_int64(s, 17, row.offset_from_localtime_ms);
    sqlite3_bind_int64(s, 18, row.init_ms);
    drain(s);
    sqlite3_exec(raw.db, "COMMIT;", nullptr, nullptr, nullptr);
}

// The four warning queries, the first with the local row's version; before the last, when asked,
// the ids of the cameras in use.
void warnings_raw(Raw& raw, qm::s64 local, bool cameras_in_use) {
    const qm::NodeRecord row = read_node(raw, local);
    bind_text(raw.at(qm::GRIDSQL_VersionMismatch), 1, row.version);
    drain(raw.at(qm::GRIDSQL_VersionMismatch));
    drain(raw.at(qm::GRIDSQL_CameraWarnings));
    drain(raw.at(qm::GRIDSQL_CameraMismatch));
    if (cameras_in_use) drain(raw.cameras_in_use);
    drain(raw.at(qm::GRIDSQL_PropertyMismatch));
}

double update_raw(Raw& raw, qm::s64 local, qm::u64 memory) {
    const auto start = bench_clock::now();
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    drain(raw.at(qm::GRIDSQL_CamerasLost));
    sqlite3_exec(raw.db, "COMMIT;", nullptr, nullptr, nullptr);
    drain(raw.at(qm::GRIDSQL_NodeCounts));
    bind_text(raw.at(qm::GRIDSQL_IncompatibleNodes), 1,
              qm::GridNetworkMode_to_string(qm::GRIDNETWORKMODE_P2P));
    drain(raw.at(qm::GRIDSQL_IncompatibleNodes));
    drain(raw.at(qm::GRIDSQL_CameraCounts));
    warnings_raw(raw, local, true);
    qm::NodeRecord row = read_node(raw, local);
    row.mem_usage = memory;
    write_node(raw, row);
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

double update_ours(qm::grid_t& grid, bool flags) {
    if (flags) {
        grid.camera_stats_dirty = true;
        grid.node_stats_dirty = true;
        qm::timer_stop(grid.local_refresh_timer); // the memory figure is checked at this update
    }
    const auto start = bench_clock::now();
    qm::grid_update(grid);
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

void report(benchmark::State& state, double ours_ns, double raw_ns) {
    const double n = double(state.iterations());
    state.counters["qm_us_per_update"] = benchmark::Counter(ours_ns / n / 1000.0);
    state.counters["sqlite_us_per_update"] = benchmark::Counter(raw_ns / n / 1000.0);
    state.counters["time_vs_sqlite"] = benchmark::Counter(raw_ns > 0 ? ours_ns / raw_ns : 0);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load_1min"] = benchmark::Counter(load[0]);
}

void run(benchmark::State& state, bool flags) {
    Catalogue catalogue;
    qm::grid_t grid;
    qm::grid_open(grid);
    catalogue.setWorking();
    qm::grid_update(grid); // the first window and the first local figures
    Raw raw(catalogue.path(), grid.cameras_in_use.sql());
    const qm::s64 local = grid.local_node->nodeId.value;
    // A block allocated and freed in turn moves the memory held by more than 64 KiB every time, so
    // every flagged update writes the local row, as the reference does.
    void* block = nullptr;
    double ours_ns = 0, raw_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        if (flags) {
            if (block) {
                qm::memory_free(block);
                block = nullptr;
            } else {
                block = qm::memory_alloc(256 * 1024, 0, qm::make_tag("bnc"), 0);
            }
        }
        const qm::u64 memory = qm::memory_stat(qm::MEMSTAT_LiveBytes);
        auto reference = [&] {
            if (flags) return update_raw(raw, local, memory);
            const auto start = bench_clock::now();
            warnings_raw(raw, local, false);
            return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
        };
        // Alternate the order so neither side always runs on the other's warm caches.
        if (ours_first) {
            ours_ns += update_ours(grid, flags);
            raw_ns += reference();
        } else {
            raw_ns += reference();
            ours_ns += update_ours(grid, flags);
        }
        ours_first = !ours_first;
    }
    qm::memory_free(block);
    report(state, ours_ns, raw_ns);
    qm::grid_close(grid);
}

void BM_GridUpdateWithFlags(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_GridUpdateWithFlags)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(false);
QM_BENCH_HEADLINE(BM_GridUpdateWithFlags,
                  {.counter = "time_vs_sqlite",
                   .reference = "raw sqlite3 running the same catalogue work on the same file",
                   .goal = "<= 1.3"});

void BM_GridUpdateWithoutFlags(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_GridUpdateWithoutFlags)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(false);
QM_BENCH_HEADLINE(BM_GridUpdateWithoutFlags,
                  {.counter = "time_vs_sqlite",
                   .reference = "raw sqlite3 running the four warning queries on the same file",
                   .goal = "none"});

// ---- received camera descriptions ----

// A CameraUpdated description of one camera: its status and battery.
std::string camera_message(int camera, const char* status, qm::s32 level) {
    qm::msgbuilder_t builder{};
    qm::msgbuilder_init(builder);
    qm::msgbuilder_lock(builder);
    qm::msg_t* msg = nullptr;
    const std::string key = "Canon|EOS R5|" + std::to_string(camera);
    std::string bytes;
    if (qm::msgbuilder_begin(builder, qm::CAMMSG_CameraUpdated, qm::MSGDATATYPE_Object) &&
        qm::msgbuilder_add_str(builder, qm::CAMFIELD_CameraKey, qm::string_make(key.c_str())) &&
        qm::msgbuilder_add_str(builder, qm::CAMFIELD_CameraStatus, qm::string_make(status)) &&
        qm::msgbuilder_add_str(builder, qm::CAMFIELD_CameraPowersource, qm::string_make("Battery")) &&
        qm::msgbuilder_add_s32(builder, qm::CAMFIELD_CameraBatterylevel, level) &&
        qm::msgbuilder_end(builder, &msg))
        bytes.assign(reinterpret_cast<const char*>(msg), qm::msg_num_bytes(msg));
    qm::msgbuilder_unlock(builder);
    qm::msgbuilder_term(builder);
    return bytes;
}

struct RawCameras {
    sqlite3* db = nullptr;
    sqlite3_stmt* by_key = nullptr;
    sqlite3_stmt* model = nullptr;
    sqlite3_stmt* metadata = nullptr;
    sqlite3_stmt* update = nullptr;
    explicit RawCameras(const std::string& file) {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::FindCameraByKeyStatement::sqlText()), -1, &by_key,
                           nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::GetCameraModelStatement::sqlText()), -1, &model, nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::FindCameraMetadataByCameraIdStatement::sqlText()), -1,
                           &metadata, nullptr);
        sqlite3_prepare_v2(
            db, "UPDATE cameras SET status = ?1, powersource = ?2, battery_level = ?3 WHERE id = ?4", -1,
            &update, nullptr);
    }
    ~RawCameras() {
        for (sqlite3_stmt* s : {by_key, model, metadata, update})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
};

// Reads every column of the first row into owned values, as a record read does; the row's first
// two columns as integers (the camera row's id and model id).
std::pair<qm::s64, qm::s64> read_row(sqlite3_stmt* s) {
    std::pair<qm::s64, qm::s64> ids{-1, -1};
    if (sqlite3_step(s) == SQLITE_ROW) {
        ids = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            if (sqlite3_column_type(s, c) == SQLITE_TEXT)
                benchmark::DoNotOptimize(text_column(s, c));
            else
                benchmark::DoNotOptimize(sqlite3_column_double(s, c));
        }
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return ids;
}

// The three reads of one camera: by key, its model, its metadata. Gives the camera's id.
qm::s64 read_camera_raw(RawCameras& raw, const std::string& key) {
    sqlite3_bind_text64(raw.by_key, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    const auto ids = read_row(raw.by_key);
    // The camera row's second column is its model id.
    sqlite3_bind_int64(raw.model, 1, ids.second);
    read_row(raw.model);
    sqlite3_bind_int64(raw.metadata, 1, ids.first);
    read_row(raw.metadata);
    return ids.first;
}

void apply_run(benchmark::State& state, bool change) {
    Catalogue catalogue;
    qm::grid_t grid;
    qm::grid_open(grid);
    catalogue.setWorking();
    // The reference works on cameras of its own (keys 101 to 200) in the same file, so each side finds
    // its cameras where its previous round left them.
    std::string more = "BEGIN;";
    for (int c = kCameras + 1; c <= 2 * kCameras; ++c)
        more += "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES (" +
                std::to_string(c) + ", 1, 'Canon|EOS R5|" + std::to_string(c) + "', '" + std::to_string(c) +
                "', 'Ready');";
    more += "INSERT INTO camera_metadata (camera_id, name) SELECT id, 'EOS R5' FROM cameras; COMMIT;";
    qm::SchemaContext().connection().execute(qm::string_make(more.c_str()));
    RawCameras raw(catalogue.path());
    qm::gridnode_t* peer = qm::grid_network_node(grid, qm::string_make("10.0.0.2"), false);
    std::vector<std::string> messages[2];
    for (int c = 1; c <= kCameras; ++c) {
        messages[0].push_back(camera_message(c, "Busy", 50));
        messages[1].push_back(camera_message(c, "Ready", 51));
    }
    for (const std::string& m : messages[0]) // the catalogue starts where the first round leaves it
        qm::grid_apply_camera(
            grid, qm::string_make(("Canon|EOS R5|" + std::to_string(&m - &messages[0][0] + 1)).c_str()), peer,
            qm::msg_data(reinterpret_cast<const qm::msg_t*>(m.data())));
    double ours_ns = 0, raw_ns = 0;
    bool ours_first = true;
    int round = 1;
    std::vector<std::string> keys, raw_keys;
    for (int c = 1; c <= kCameras; ++c) {
        keys.push_back("Canon|EOS R5|" + std::to_string(c));
        raw_keys.push_back("Canon|EOS R5|" + std::to_string(kCameras + c));
    }
    for (auto _ : state) {
        const std::vector<std::string>& batch = messages[change ? round % 2 : 0];
        auto ours = [&] {
            const auto start = bench_clock::now();
            for (int c = 0; c < kCameras; ++c)
                qm::grid_apply_camera(grid, qm::string_make(keys[c].c_str()), peer,
                                      qm::msg_data(reinterpret_cast<const qm::msg_t*>(batch[c].data())));
            return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
        };
        auto reference = [&] {
            const auto start = bench_clock::now();
            const char* status = round % 2 ? "Ready" : "Busy";
            for (int c = 0; c < kCameras; ++c) {
                const qm::s64 id = read_camera_raw(raw, raw_keys[c]);
                if (!change) continue;
                sqlite3_exec(raw.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
                sqlite3_bind_text(raw.update, 1, status, -1, SQLITE_STATIC);
                sqlite3_bind_text(raw.update, 2, "Battery", -1, SQLITE_STATIC);
                sqlite3_bind_int(raw.update, 3, round % 2 ? 51 : 50);
                sqlite3_bind_int64(raw.update, 4, id);
                drain(raw.update);
                sqlite3_exec(raw.db, "COMMIT;", nullptr, nullptr, nullptr);
            }
            return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
        };
        if (ours_first) {
            ours_ns += ours();
            raw_ns += reference();
        } else {
            raw_ns += reference();
            ours_ns += ours();
        }
        ours_first = !ours_first;
        ++round;
    }
    const double n = double(state.iterations()) * kCameras;
    state.counters["qm_us_per_camera"] = benchmark::Counter(ours_ns / n / 1000.0);
    state.counters["sqlite_us_per_camera"] = benchmark::Counter(raw_ns / n / 1000.0);
    state.counters["time_vs_sqlite"] = benchmark::Counter(raw_ns > 0 ? ours_ns / raw_ns : 0);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load_1min"] = benchmark::Counter(load[0]);
    qm::grid_close(grid);
}

void BM_ApplyCameraChange(benchmark::State& state) {
    apply_run(state, true);
}
BENCHMARK(BM_ApplyCameraChange)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(false);
QM_BENCH_HEADLINE(
    BM_ApplyCameraChange,
    {.counter = "time_vs_sqlite",
     .reference = "raw sqlite3: three row reads and one UPDATE per camera, each in its transaction",
     .goal = "<= 1.5"});

void BM_ApplyCameraUnchanged(benchmark::State& state) {
    apply_run(state, false);
}
BENCHMARK(BM_ApplyCameraUnchanged)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(false);
QM_BENCH_HEADLINE(BM_ApplyCameraUnchanged, {.counter = "time_vs_sqlite",
                                            .reference = "raw sqlite3: the same three row reads per camera",
                                            .goal = "none"});

} // namespace

// The grid uses the tagged allocator and message nodes, which work only while the core runtime runs.
int main(int argc, char** argv) {
    qm::context_init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qm::context_term();
    return 0;
}
