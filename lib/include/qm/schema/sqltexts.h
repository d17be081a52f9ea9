#pragma once
// The catalogue's SQL texts as built into the program from the files of the same names in the
// resources folder: the schema ("db_schema.sql", every table and index of the current version, safe
// to run on every start), the upgrade from version 1 ("db_diff_v2.sql") and the reference data of
// known camera models ("db_data.sql", safe to run again). The texts are constant and live for the
// whole process; any thread may read them.

#include "qm/core/base.h"

namespace qm {

// The schema version the built-in schema text creates.
constexpr s64 SCHEMA_VERSION = 2;

// The file names of the three texts (also the names of the files that may replace them).
inline constexpr const char* SQLFILE_Schema = "db_schema.sql";
inline constexpr const char* SQLFILE_DiffV2 = "db_diff_v2.sql";
inline constexpr const char* SQLFILE_Data = "db_data.sql";

const string_t& sqltext_schema();
const string_t& sqltext_diff_v2();
const string_t& sqltext_data();

} // namespace qm
