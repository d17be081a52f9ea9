#pragma once
// The record ids a filter proxy shows, for the filter tests: the user role of each proxy row read
// back through the source model's idFromIndex, sorted so a test compares sets.

#include "qm/core/base.h"

#include <QAbstractItemModel>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::test {

// The ids of the proxy's rows, read by `idOf` (a model's static idFromIndex), in ascending order.
template <typename IdOf> std::vector<s64> shown_ids(const QAbstractItemModel& proxy, const IdOf& idOf) {
    std::vector<s64> ids;
    for (int row = 0; row < proxy.rowCount(); ++row)
        ids.push_back(s64(idOf(proxy.index(row, 0)).value));
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline std::string ids_text(const std::vector<s64>& ids) {
    std::string text = "{";
    for (const s64 id : ids)
        text += (text.size() > 1 ? ", " : "") + std::to_string(id);
    return text + "}";
}

} // namespace qm::test
