#pragma once
// Small helpers the table models share: the application's shared icons found by their resource file,
// and the mapping queries that turn rows of another table into the model's own ids. GUI thread.

#include "qm/core/base.h"
#include "qm/db/sqlite.h"

#include <QVariant>

#include <vector>

namespace qm {

// The icon of the first slot of the application's icon table whose file is `file`
// (":/icons/v4/..."), as a decoration value; invalid when the table is not loaded or has no such
// file. The models show these shared objects and load no image themselves.
QVariant model_icon(const char* file);

// Runs the one-parameter statement once per id (bound as a 64-bit integer) and appends every
// column 0 that reads, in the order of the ids and of the rows; nothing for an unprepared statement.
void model_collect_ids(DbStatement& statement, const std::vector<s64>& ids, std::vector<s64>& out);

// A camera's or node's clock: the local date and time now moved by its offset from the local clock,
// "%02u.%02u.%04u %02u:%02u:%02u" as day, month, year, hour, minute and second.
QString model_format_clock(s64 offsetMs);

} // namespace qm
