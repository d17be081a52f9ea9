#pragma once
// The catalogue as tests/data/schema/catalogue.tsv describes it, and the comparison of a database
// file with it: tables, columns (name, type, NOT NULL, key), UNIQUE constraints, named indexes and
// foreign keys through SQLite's own pragmas; defaults, AUTOINCREMENT and CHECK lists by their
// behaviour (rows inserted and rolled back), never by the SQL text.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace qm::test {

struct RefColumn {
    std::string name;
    std::string type;
    bool notNull = false;
    std::string key;   // "0", "1" (rowid key) or "auto" (AUTOINCREMENT)
    std::string value; // default: "-", "now", "'text'" or a number
    bool hasCheck = false;
    std::vector<std::string> check; // the accepted values
};

struct RefTable {
    std::string name;
    std::vector<RefColumn> columns;
    std::vector<std::string> uniques;                         // "col,col"
    std::vector<std::pair<std::string, std::string>> indexes; // name, "col,col"
    std::vector<std::string> foreignKeys;                     // "col>table.col ACTION"
};

// The reference, tables in the order the schema creates them; empty (a failed expectation) when
// the file cannot be read.
std::vector<RefTable> load_catalogue_reference();

// Every difference between the database and the reference, one text each; empty when they agree.
// The probes run inside savepoints that are rolled back, so the file keeps its rows.
std::vector<std::string> compare_catalogue(sqlite3* db, const std::vector<RefTable>& reference);

// The tables of the database in creation order (sqlite_sequence left out).
std::vector<std::string> catalogue_tables(sqlite3* db);

} // namespace qm::test
