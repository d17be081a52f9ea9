#pragma once
// The catalogue of the targets that need one (the grid's node, the vendor drivers' camera, the
// migration): opened in memory on the calling thread by its first input, with the schema, and kept
// for the life of the thread's core runtime (its thread-exit hook closes it). Before every input of
// the migration and the device-information target, and before a vendor target's kept device is
// made, every table is emptied again, so that each meets the catalogue as it was made: no rows
// (nothing to do when no row was written since it was last emptied, which SQLite's count of
// changed rows tells).

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// Opens the thread's catalogue when it is not open, or empties every table of the open one (and, in
// a debug build, checks that every table is empty again). False, with what failed in *failure,
// when it cannot be opened or is not back to its start.
bool fuzz_catalogue_begin(std::string* failure);
// The debug check of the reset: false, with the table's name in *table, when a table holds rows.
bool fuzz_catalogue_is_empty(std::string* table);
// The number of rows of every table of the thread's catalogue, by table name (none when it is not
// open).
std::map<std::string, long long> fuzz_catalogue_rows();
// The same, in the order of the table names, counted by one statement.
std::vector<std::pair<std::string, long long>> fuzz_catalogue_counts();

} // namespace qm::test
