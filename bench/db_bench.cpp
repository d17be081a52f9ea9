// The database layer next to raw SQLite calls doing the same work in the same loop, the order of the
// two alternating, on two files opened alike (WAL, synchronous NORMAL, temporary tables in memory,
// update hook on ours only). Counter "time_vs_sqlite": our time divided by raw SQLite's.
//  - InsertReturningId/rows_per_txn: inserts with two bound parameters and a RETURNING id, one row
//    per write transaction ("BEGIN IMMEDIATE;" … "COMMIT;") and 1,000 rows per transaction.
//  - ReadRows: one query stepping through 64 rows, reading an integer and a text column of each.

#include "qm/core/context.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Has to equal the LIMIT written into kSelect: BM_ReadRows inserts this many rows, and report()
// divides by this number rather than by a count of the rows really read.
constexpr int kBatch = 64;
constexpr const char* kCreate = "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                "name TEXT, value INTEGER);";
// RETURNING makes the insert yield a result row, so both sides have to step it like a query
// instead of just executing it.
constexpr const char* kInsert = "INSERT INTO items (name, value) VALUES (?1, ?2) RETURNING id";
constexpr const char* kSelect = "SELECT id, name FROM items ORDER BY id LIMIT 64";

using bench_clock = std::chrono::steady_clock;

// Owns the temporary folder of one benchmark. It must be declared before the connections that use
// it: locals are destroyed in reverse order, so both databases are closed before the folder is
// deleted.
struct Files {
    std::filesystem::path folder;
    Files() { folder = qm::bench::make_temp_folder("qm-db-bench"); }
    ~Files() {
        // The overload taking an error_code reports a failed removal through it instead of
        // throwing, which a destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path(const char* name) const { return (folder / name).string(); }
};

// Our side: a connection and its two prepared statements.
struct Ours {
    qm::DbConnection connection;
    qm::DbStatement insert, select;
    explicit Ours(const std::string& file) {
        connection.open(qm::string_make(file.c_str()));
        connection.execute(qm::string_make(kCreate));
        insert.prepare(connection, qm::string_make(kInsert));
        select.prepare(connection, qm::string_make(kSelect));
    }
    ~Ours() {
        // The destructor body runs before the members are destroyed, so both statements are let go
        // while the connection still exists.
        insert.release();
        select.release();
    }
};

// The reference: the same work through SQLite's C interface.
struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    explicit Raw(const std::string& file) {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr);
        // Waits up to 5,000 ms for a lock held elsewhere before a call gives up with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL;PRAGMA temp_store=MEMORY;",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
        sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr);
    }
    ~Raw() {
        // Statements go first: sqlite3_close refuses with SQLITE_BUSY and leaves the connection
        // open while a prepared statement is still alive.
        sqlite3_finalize(insert);
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
};

double insert_ours(Ours& ours, const qm::String& name, int rows) {
    // The clock covers the begin and the commit as well as the rows. With one row that row bears
    // the whole cost of the transaction; with 1,000 rows each bears a thousandth of it.
    const auto start = bench_clock::now();
    qm::DbTransaction transaction = ours.connection.beginTransaction();
    for (int i = 0; i < rows; i++) {
        // A new operation is made for every row over the one prepared statement, so its
        // construction and destruction count in the time per row, while preparing the SQL does
        // not.
        qm::DbOperation operation(ours.insert);
        operation.bindString(1, name);
        operation.bindInt(2, i);
        transaction.execute(operation);
        benchmark::DoNotOptimize(operation.rowId());
    }
    transaction.commit();
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

double insert_raw(Raw& raw, const qm::String& name, int rows) {
    const auto start = bench_clock::now();
    // IMMEDIATE takes the write lock here instead of at the first insert.
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; i++) {
        // SQLITE_TRANSIENT makes SQLite copy the text during the bind, so the cost of that copy is
        // part of the reference.
        sqlite3_bind_text64(raw.insert, 1, name.cstr, name.length, SQLITE_TRANSIENT, SQLITE_UTF8);
        sqlite3_bind_int64(raw.insert, 2, i);
        // The first step returns the row with the new id, the next one ends the loop, so the
        // statement has run to its end before it is reset.
        while (sqlite3_step(raw.insert) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_int64(raw.insert, 0));
        // A reset makes the statement ready to run again but keeps its bound values; clearing them
        // is a separate call.
        sqlite3_reset(raw.insert);
        sqlite3_clear_bindings(raw.insert);
    }
    sqlite3_exec(raw.db, "COMMIT;", nullptr, nullptr, nullptr);
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

double read_ours(Ours& ours) {
    const auto start = bench_clock::now();
    qm::DbOperation operation(ours.select);
    for (;;) {
        const qm::Result<qm::DbOperation::State> row = operation.step();
        // A failed step and the end of the rows both leave the loop.
        if (!row.ok || row.value != qm::DbOperation::RowReady) break;
        benchmark::DoNotOptimize(operation.getInt64(0).value);
        qm::Result<qm::String> name = operation.getString(1);
        benchmark::DoNotOptimize(name.value.cstr);
    }
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

double read_raw(Raw& raw) {
    const auto start = bench_clock::now();
    while (sqlite3_step(raw.select) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int64(raw.select, 0));
        // The reference builds a qm::String too, so the cost of making the layer's string type
        // counts on both sides.
        qm::String name(reinterpret_cast<const char*>(sqlite3_column_text(raw.select, 1)),
                        qm::u64(sqlite3_column_bytes(raw.select, 1)));
        benchmark::DoNotOptimize(name.cstr);
    }
    // Without the reset the statement would not be rewound here, and its read transaction could
    // stay open between calls.
    sqlite3_reset(raw.select);
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

void report(benchmark::State& state, double ours_ns, double raw_ns, int rows) {
    // The times are sums over the whole run, so they are divided by iterations times rows: 10
    // iterations of 1,000 rows taking 50,000,000 ns give 5,000 ns per row. The ratio below is one
    // of totals, in which long iterations weigh more than short ones.
    const double per = double(state.iterations()) * rows;
    state.counters["qm_ns_per_row"] = benchmark::Counter(ours_ns / per);
    state.counters["sqlite_ns_per_row"] = benchmark::Counter(raw_ns / per);
    state.counters["time_vs_sqlite"] = benchmark::Counter(raw_ns > 0 ? ours_ns / raw_ns : 0);
    qm::bench::report_load(state);
}

void BM_InsertReturningId(benchmark::State& state) {
    const int rows = int(state.range(0));
    Files files;
    Ours ours(files.path("ours.sqlite"));
    Raw raw(files.path("raw.sqlite"));
    // Built once outside the loop, so making the string is not timed on either side.
    const qm::String name("camera-0001");
    double ours_ns = 0, raw_ns = 0;
    bool ours_first = true;
    // Nothing is deleted between iterations. Both tables grow by the same number of rows, so the
    // two sides keep working on tables of equal length.
    for (auto _ : state) {
        // Alternate the order so neither side always runs on the other's warm caches.
        if (ours_first) {
            ours_ns += insert_ours(ours, name, rows);
            raw_ns += insert_raw(raw, name, rows);
        } else {
            raw_ns += insert_raw(raw, name, rows);
            ours_ns += insert_ours(ours, name, rows);
        }
        ours_first = !ours_first;
    }
    report(state, ours_ns, raw_ns, rows);
}
// The benchmark's own time column spans both sides of an iteration; the comparison is found in the
// counters.
BENCHMARK(BM_InsertReturningId)->ArgName("rows_per_txn")->Arg(1)->Arg(1000)->UseRealTime();
QM_BENCH_HEADLINE(BM_InsertReturningId,
                  {.counter = "time_vs_sqlite",
                   .reference = "a raw sqlite3 prepare/bind/step loop on a file opened alike",
                   .goal = "<= 1.11"});

void BM_ReadRows(benchmark::State& state) {
    Files files;
    Ours ours(files.path("ours.sqlite"));
    Raw raw(files.path("raw.sqlite"));
    const qm::String name("camera-0001");
    // The files are new, so these inserts leave exactly 64 rows in each table and the query
    // returns them all. Their returned times are dropped.
    insert_ours(ours, name, kBatch);
    insert_raw(raw, name, kBatch);
    double ours_ns = 0, raw_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            ours_ns += read_ours(ours);
            raw_ns += read_raw(raw);
        } else {
            raw_ns += read_raw(raw);
            ours_ns += read_ours(ours);
        }
        ours_first = !ours_first;
    }
    report(state, ours_ns, raw_ns, kBatch);
}
BENCHMARK(BM_ReadRows)->UseRealTime();
QM_BENCH_HEADLINE(BM_ReadRows, {.counter = "time_vs_sqlite",
                                .reference = "raw sqlite3 stepping the same 64 rows",
                                .goal = "none"});

} // namespace

// The layer's strings come from the tagged allocator, which works only while the core runtime runs.
int main(int argc, char** argv) {
    // Must come before the first qm::String, and the matching context_term after the last: the
    // benchmarks' strings are locals, gone by the time run_benchmarks returns.
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
