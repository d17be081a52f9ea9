// Photo writes and reads through the schema context next to raw SQLite running the same SQL texts,
// each on its own catalogue file made from the same schema and opened alike (WAL, synchronous
// NORMAL, temporary tables in memory); the order of the two sides alternates. Counter
// "time_vs_sqlite": our time divided by raw SQLite's (goal for writes: at least 0.9 of raw SQLite's
// rate, i.e. time_vs_sqlite at most 1.11; for reads at most 1.25).
//  - UpsertPhoto: 64 upserts of full photo records in one write transaction; the uuids repeat from
//    one batch to the next, so after the first batch every upsert takes the conflict path. Counter
//    "upsert_vs_insert": our conflict-path upsert divided by our fresh-uuid insert of the same rows,
//    timed in the same loop (goal: at most 3); raw SQLite inserts the same fresh rows untimed, so
//    the two catalogues stay the same size.
//  - InsertPhoto: the same statement with fresh uuids in every batch, so every row is new.
//  - GetPhoto: 64 full-row reads by id.

#include "qm/core/context.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/schema/queries_photos.h"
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

namespace {

constexpr int kBatch = 64;
using bench_clock = std::chrono::steady_clock;

struct Folder {
    std::filesystem::path folder = qm::bench::make_temp_folder("qm-schema-bench");
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path(const char* name) const { return (folder / name).string(); }
};

// Our side: the thread's schema context on its own catalogue file.
struct Ours {
    explicit Ours(const std::string& file) {
        qm::SchemaContext schema(false);
        schema.open(qm::String(file.c_str()));
        schema.connection().execute(qm::sqltext_schema());
    }
    ~Ours() { qm::SchemaContext(false).close(); }
};

qm::PhotoRecord photo(const std::string& uuid, int i) {
    qm::PhotoRecord p;
    p.uuid = uuid.c_str();
    p.owner = "Canon.Inc|Canon EOS R5|123";
    p.camera_id = qm::CameraId(1);
    p.node_id = qm::NodeId(1);
    p.location = qm::PHOTOLOCATION_LocalDisk;
    p.name = "Shoot_0001";
    p.original_name = "IMG_0001.CR3";
    p.original_path = "/DCIM/100CANON/IMG_0001.CR3";
    p.computed_name = "Shoot_0001_A";
    p.session_name = "Session 1";
    p.date_captured = "2024-05-06 07:08:09";
    p.extension = "CR3";
    p.aperture = "f/8";
    p.shutter_speed = "1/125";
    p.iso = "100";
    p.focal_length = "50mm";
    p.persistent_id = "0x0001";
    p.filename = "Shoot_0001_A.CR3";
    p.format = qm::IMAGEFORMAT_Raw;
    p.width = 8192;
    p.height = 5464;
    p.num_bytes = 45000000;
    p.sequence_num = qm::u32(i);
    return p;
}

// The reference: SQLite's C interface binding the same values into the same SQL text, on a
// catalogue file of its own made from the same schema and opened with the same settings.
struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* get = nullptr;
    explicit Raw(const std::string& file) {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL;PRAGMA temp_store=MEMORY;",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db, qm::string_cstr(qm::sqltext_schema()), nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::UpsertPhotoStatement::sqlText()), -1, &upsert, nullptr);
        sqlite3_prepare_v2(db, qm::string_cstr(qm::GetPhotoStatement::sqlText()), -1, &get, nullptr);
    }
    ~Raw() {
        sqlite3_finalize(upsert);
        sqlite3_finalize(get);
        sqlite3_close(db);
    }
};

void bind_text(sqlite3_stmt* stmt, int param, const qm::string_t& text) {
    sqlite3_bind_text64(stmt, param, qm::string_cstr(text), qm::string_length(text), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

void bind_raw(sqlite3_stmt* s, const qm::PhotoRecord& p) {
    const qm::string_t* texts[] = {&p.uuid, &p.owner};
    bind_text(s, 1, *texts[0]);
    bind_text(s, 2, *texts[1]);
    sqlite3_bind_int64(s, 3, p.camera_id.value);
    sqlite3_bind_int64(s, 4, p.node_id.value);
    bind_text(s, 5, qm::PhotoLocation_to_string(p.location));
    const qm::string_t* more[] = {
        &p.name,          &p.original_name, &p.original_path, &p.computed_name, &p.session_name,
        &p.date_captured, &p.origin,        &p.hash,          &p.barcode_info,  &p.barcode_format,
        &p.extension,     &p.aperture,      &p.shutter_speed, &p.iso,           &p.focal_length,
        &p.persistent_id, &p.filename};
    for (int i = 0; i < 17; ++i)
        bind_text(s, 6 + i, *more[i]);
    sqlite3_bind_double(s, 23, p.barcode_location.left());
    sqlite3_bind_double(s, 24, p.barcode_location.top());
    sqlite3_bind_double(s, 25, p.barcode_location.right());
    sqlite3_bind_double(s, 26, p.barcode_location.bottom());
    bind_text(s, 27, qm::ImageFormat_to_string(p.format));
    bind_text(s, 28, qm::Orientation_to_string(p.orientation));
    bind_text(s, 29, qm::BackupStatus_to_string(p.backup_status));
    sqlite3_bind_int64(s, 30, p.storage_id);
    sqlite3_bind_int64(s, 31, p.width);
    sqlite3_bind_int64(s, 32, p.height);
    sqlite3_bind_int64(s, 33, sqlite3_int64(p.num_bytes));
    sqlite3_bind_int64(s, 34, p.is_image);
    sqlite3_bind_int64(s, 35, p.is_hidden);
    sqlite3_bind_int64(s, 36, p.is_scanned);
    sqlite3_bind_int64(s, 37, p.is_saved);
    sqlite3_bind_int64(s, 38, p.batch_num);
    sqlite3_bind_int64(s, 39, p.sequence_num);
    sqlite3_bind_int64(s, 40, p.session_num);
    sqlite3_bind_int64(s, 41, qm::u32(p.rating));
}

double insert_ours(const std::vector<qm::PhotoRecord>& photos) {
    qm::SchemaContext schema;
    const auto start = bench_clock::now();
    qm::DbTransaction transaction = schema.beginTransaction();
    for (const qm::PhotoRecord& p : photos)
        benchmark::DoNotOptimize(schema.insertPhoto(transaction, p).value);
    transaction.commit();
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

double insert_raw(Raw& raw, const std::vector<qm::PhotoRecord>& photos) {
    const auto start = bench_clock::now();
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    for (const qm::PhotoRecord& p : photos) {
        bind_raw(raw.upsert, p);
        while (sqlite3_step(raw.upsert) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_int64(raw.upsert, 0));
        sqlite3_reset(raw.upsert);
        sqlite3_clear_bindings(raw.upsert);
    }
    sqlite3_exec(raw.db, "COMMIT;", nullptr, nullptr, nullptr);
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

double read_ours(const std::vector<qm::PhotoId>& ids) {
    qm::SchemaContext schema;
    const auto start = bench_clock::now();
    for (qm::PhotoId id : ids) {
        qm::PhotoRecord p = schema.getPhoto(id);
        benchmark::DoNotOptimize(p.width);
    }
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

// Reads the same 42 columns into the same record, the way the raw interface would.
double read_raw(Raw& raw, const std::vector<qm::PhotoId>& ids) {
    const auto start = bench_clock::now();
    for (qm::PhotoId id : ids) {
        sqlite3_stmt* s = raw.get;
        sqlite3_bind_int64(s, 1, id.value);
        if (sqlite3_step(s) == SQLITE_ROW) {
            qm::PhotoRecord p;
            auto text = [s](int c) {
                return qm::String(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                  qm::u64(sqlite3_column_bytes(s, c)));
            };
            p.id = qm::PhotoId::normalised(sqlite3_column_int64(s, 0));
            p.uuid = text(1);
            p.owner = text(2);
            p.camera_id = qm::CameraId::normalised(sqlite3_column_int64(s, 3));
            p.node_id = qm::NodeId::normalised(sqlite3_column_int64(s, 4));
            p.location = qm::PhotoLocation_from_string(text(5));
            qm::String* more[] = {
                &p.name,          &p.original_name, &p.original_path, &p.computed_name, &p.session_name,
                &p.date_captured, &p.origin,        &p.hash,          &p.barcode_info,  &p.barcode_format,
                &p.extension,     &p.aperture,      &p.shutter_speed, &p.iso,           &p.focal_length,
                &p.persistent_id, &p.filename};
            for (int i = 0; i < 17; ++i)
                *more[i] = text(6 + i);
            p.barcode_location = qm::Rect2::fromEdges(
                float(sqlite3_column_double(s, 23)), float(sqlite3_column_double(s, 24)),
                float(sqlite3_column_double(s, 25)), float(sqlite3_column_double(s, 26)));
            p.format = qm::ImageFormat_from_string(text(27));
            p.orientation = qm::Orientation_from_string(text(28));
            p.backup_status = qm::BackupStatus_from_string(text(29));
            p.storage_id = qm::u32(sqlite3_column_int64(s, 30));
            p.width = qm::u32(sqlite3_column_int64(s, 31));
            p.height = qm::u32(sqlite3_column_int64(s, 32));
            p.num_bytes = qm::u64(sqlite3_column_int64(s, 33));
            p.is_image = sqlite3_column_int64(s, 34) != 0;
            p.is_hidden = sqlite3_column_int64(s, 35) != 0;
            p.is_scanned = sqlite3_column_int64(s, 36) != 0;
            p.is_saved = sqlite3_column_int64(s, 37) != 0;
            p.batch_num = qm::u32(sqlite3_column_int64(s, 38));
            p.sequence_num = qm::u32(sqlite3_column_int64(s, 39));
            p.session_num = qm::u32(sqlite3_column_int64(s, 40));
            p.rating = qm::s32(qm::u32(sqlite3_column_int64(s, 41)));
            benchmark::DoNotOptimize(p.width);
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

void report(benchmark::State& state, double ours_ns, double raw_ns) {
    const double per = double(state.iterations()) * kBatch;
    state.counters["qm_ns_per_row"] = benchmark::Counter(ours_ns / per);
    state.counters["sqlite_ns_per_row"] = benchmark::Counter(raw_ns / per);
    state.counters["time_vs_sqlite"] = benchmark::Counter(raw_ns > 0 ? ours_ns / raw_ns : 0);
    qm::bench::report_load(state);
}

std::vector<qm::PhotoRecord> batch(const std::string& prefix) {
    std::vector<qm::PhotoRecord> photos;
    for (int i = 0; i < kBatch; ++i)
        photos.push_back(photo(prefix + std::to_string(i), i));
    return photos;
}

void BM_UpsertPhoto(benchmark::State& state) {
    Folder folder;
    Ours ours(folder.path("ours.sqlite"));
    Raw raw(folder.path("raw.sqlite"));
    const std::vector<qm::PhotoRecord> repeated = batch("photo-");
    // The first batch creates the rows; every later one takes the conflict path.
    insert_ours(repeated);
    insert_raw(raw, repeated);
    double ours_ns = 0, raw_ns = 0, fresh_ns = 0;
    bool ours_first = true;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<qm::PhotoRecord> fresh = batch("fresh-" + std::to_string(round++) + "-");
        state.ResumeTiming();
        // Alternate the order so neither side always runs on the other's warm caches.
        if (ours_first) {
            ours_ns += insert_ours(repeated);
            raw_ns += insert_raw(raw, repeated);
        } else {
            raw_ns += insert_raw(raw, repeated);
            ours_ns += insert_ours(repeated);
        }
        fresh_ns += insert_ours(fresh);
        // The reference's catalogue gets the same new rows, untimed, so both upserts look their
        // uuids up in tables of the same size.
        state.PauseTiming();
        insert_raw(raw, fresh);
        state.ResumeTiming();
        ours_first = !ours_first;
    }
    report(state, ours_ns, raw_ns);
    state.counters["upsert_vs_insert"] = benchmark::Counter(fresh_ns > 0 ? ours_ns / fresh_ns : 0);
}
BENCHMARK(BM_UpsertPhoto)->UseRealTime();
QM_BENCH_HEADLINE(BM_UpsertPhoto,
                  {.counter = "time_vs_sqlite",
                   .reference = "raw sqlite3 running the same upserts on its own catalogue file",
                   .goal = "<= 1.11"});

void BM_InsertPhoto(benchmark::State& state) {
    Folder folder;
    Ours ours(folder.path("ours.sqlite"));
    Raw raw(folder.path("raw.sqlite"));
    double ours_ns = 0, raw_ns = 0;
    bool ours_first = true;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<qm::PhotoRecord> fresh = batch("fresh-" + std::to_string(round++) + "-");
        state.ResumeTiming();
        if (ours_first) {
            ours_ns += insert_ours(fresh);
            raw_ns += insert_raw(raw, fresh);
        } else {
            raw_ns += insert_raw(raw, fresh);
            ours_ns += insert_ours(fresh);
        }
        ours_first = !ours_first;
    }
    report(state, ours_ns, raw_ns);
}
BENCHMARK(BM_InsertPhoto)->UseRealTime();
QM_BENCH_HEADLINE(BM_InsertPhoto,
                  {.counter = "time_vs_sqlite",
                   .reference = "raw sqlite3 running the same inserts on its own catalogue file",
                   .goal = "<= 1.11"});

void BM_GetPhoto(benchmark::State& state) {
    Folder folder;
    Ours ours(folder.path("ours.sqlite"));
    Raw raw(folder.path("raw.sqlite"));
    const std::vector<qm::PhotoRecord> photos = batch("photo-");
    insert_ours(photos);
    insert_raw(raw, photos);
    std::vector<qm::PhotoId> ids;
    for (int i = 1; i <= kBatch; ++i)
        ids.push_back(qm::PhotoId(i));
    double ours_ns = 0, raw_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            ours_ns += read_ours(ids);
            raw_ns += read_raw(raw, ids);
        } else {
            raw_ns += read_raw(raw, ids);
            ours_ns += read_ours(ids);
        }
        ours_first = !ours_first;
    }
    report(state, ours_ns, raw_ns);
}
BENCHMARK(BM_GetPhoto)->UseRealTime();
QM_BENCH_HEADLINE(BM_GetPhoto, {.counter = "time_vs_sqlite",
                                .reference = "raw sqlite3 running the same reads on its own catalogue file",
                                .goal = "<= 1.25"});

} // namespace

// Records and statements use the tagged allocator, which works only while the core runtime runs.
int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
