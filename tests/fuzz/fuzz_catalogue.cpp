#include "fuzz/fuzz_catalogue.h"

#include "qm/core/base.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <sqlite3.h>

#include <vector>

namespace qm::test {

namespace {

// The names of the catalogue's tables, SQLite's own counters among them.
std::vector<std::string> table_names(sqlite3* db) {
    std::vector<std::string> names;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return names;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return names;
}

// The tables and the one statement that counts the rows of each: one statement costs far less to
// prepare than one per table, and every input counts them at least once.
struct CountQuery {
    std::vector<std::string> tables;
    std::string sql;
};

CountQuery count_query(sqlite3* db) {
    CountQuery query;
    query.tables = table_names(db);
    for (const std::string& name : query.tables)
        query.sql +=
            (query.sql.empty() ? "SELECT " : ", ") + std::string("(SELECT COUNT(*) FROM \"") + name + "\")";
    return query;
}

// The connection of the thread's catalogue when it was last emptied and found empty, and SQLite's
// total of changed rows then (-1: not yet).
thread_local sqlite3* t_empty_db = nullptr;
thread_local s64 t_empty_at = -1;

} // namespace

bool fuzz_catalogue_begin(std::string* failure) {
    SchemaContext schema(false);
    if (!schema.isOpen()) {
        const bool made =
            schema.open(string_make(":memory:")) && schema.connection().execute(sqltext_schema());
        if (!made && failure) *failure = "the catalogue does not open";
        t_empty_db = made ? schema.connection().sqlDb() : nullptr;
        t_empty_at = made ? sqlite3_total_changes64(t_empty_db) : -1;
        return made;
    }
    sqlite3* db = schema.connection().sqlDb();
    // Nothing written since the catalogue was last emptied and checked: it is still empty.
    if (db == t_empty_db && sqlite3_total_changes64(db) == t_empty_at) return true;
    // The schema is the same in every catalogue the targets open.
    static const std::string empty_all = [&schema] {
        std::string sql = "BEGIN;";
        for (const std::string& name : table_names(schema.connection().sqlDb()))
            sql += " DELETE FROM \"" + name + "\";";
        return sql + " COMMIT;";
    }();
    if (!schema.connection().execute(string_make(empty_all.c_str()))) {
        if (failure) *failure = "the catalogue cannot be emptied";
        return false;
    }
#ifndef NDEBUG
    std::string table;
    if (!fuzz_catalogue_is_empty(&table)) {
        if (failure) *failure = "the catalogue is not back to its start: table " + table + " holds rows";
        return false;
    }
#endif
    t_empty_db = db;
    t_empty_at = sqlite3_total_changes64(db);
    return true;
}

std::vector<std::pair<std::string, long long>> fuzz_catalogue_counts() {
    std::vector<std::pair<std::string, long long>> counts;
    SchemaContext schema(false);
    if (!schema.isOpen()) return counts;
    sqlite3* db = schema.connection().sqlDb();
    // The schema is the same in every catalogue the targets open.
    static const CountQuery query = count_query(db);
    sqlite3_stmt* stmt = nullptr;
    if (!query.tables.empty() && sqlite3_prepare_v2(db, query.sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        for (size_t i = 0; i < query.tables.size(); ++i)
            counts.emplace_back(query.tables[i], sqlite3_column_int64(stmt, int(i)));
    sqlite3_finalize(stmt);
    return counts;
}

std::map<std::string, long long> fuzz_catalogue_rows() {
    std::map<std::string, long long> rows;
    for (auto& [name, count] : fuzz_catalogue_counts())
        rows[name] = count;
    return rows;
}

bool fuzz_catalogue_is_empty(std::string* table) {
    for (const auto& [name, count] : fuzz_catalogue_counts()) {
        if (count != 0) {
            if (table) *table = name;
            return false;
        }
    }
    return true;
}

} // namespace qm::test
