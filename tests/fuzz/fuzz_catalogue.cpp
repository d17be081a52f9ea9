#include "fuzz/fuzz_catalogue.h"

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
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &stmt, nullptr) !=
        SQLITE_OK)
        return names;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return names;
}

} // namespace

bool fuzz_catalogue_begin(std::string* failure) {
    SchemaContext schema(false);
    if (!schema.isOpen()) {
        const bool made =
            schema.open(string_make(":memory:")) && schema.connection().execute(sqltext_schema());
        if (!made && failure) *failure = "the catalogue does not open";
        return made;
    }
    std::string sql = "BEGIN;";
    for (const std::string& name : table_names(schema.connection().sqlDb()))
        sql += " DELETE FROM \"" + name + "\";";
    sql += " COMMIT;";
    if (!schema.connection().execute(string_make(sql.c_str()))) {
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
    return true;
}

std::map<std::string, long long> fuzz_catalogue_rows() {
    std::map<std::string, long long> rows;
    SchemaContext schema(false);
    if (!schema.isOpen()) return rows;
    sqlite3* db = schema.connection().sqlDb();
    for (const std::string& name : table_names(db)) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT COUNT(*) FROM \"" + name + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            rows[name] = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    return rows;
}

bool fuzz_catalogue_is_empty(std::string* table) {
    for (const auto& [name, count] : fuzz_catalogue_rows()) {
        if (count != 0) {
            if (table) *table = name;
            return false;
        }
    }
    return true;
}

} // namespace qm::test
