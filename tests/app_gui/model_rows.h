#pragma once
// The rows of record ids in a table model: a model lists its ids in the order the catalogue returned
// them, which need not be the ids' order, so the tests find rows by the user role's id.

#include "qm/core/base.h"

#include <QAbstractItemModel>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace qm::test {

// The row whose user role carries the id; -1 when none does.
inline int row_of(const QAbstractItemModel& model, s64 id) {
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.data(model.index(row, 0), Qt::UserRole).toLongLong() == id) return row;
    return -1;
}

// The signal-log entry of one refresh over all columns of the rows of these ids, from the first to
// the last of them.
inline std::string changed_rows(const QAbstractItemModel& model, std::initializer_list<s64> ids) {
    int first = model.rowCount(), last = -1;
    for (const s64 id : ids) {
        first = std::min(first, row_of(model, id));
        last = std::max(last, row_of(model, id));
    }
    const std::string lastColumn = std::to_string(model.columnCount() - 1);
    return "changed " + std::to_string(first) + ",0 " + std::to_string(last) + "," + lastColumn + " []";
}

} // namespace qm::test
