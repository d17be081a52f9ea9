// The shared pieces of the query catalogue: SQL column lists and rectangles over four columns.

#include "qm/schema/queries_common.h"

namespace qm {

// The range is half-open and cut at the end of names; an empty range gives empty text. For id,
// uuid, info with 1, 3 and "c." the result is "c.uuid, c.info".
std::string sql_join_columns(const std::vector<std::string>& names, size_t first, size_t last,
                             const char* prefix) {
    std::string text;
    for (size_t i = first; i < last && i < names.size(); ++i) {
        if (i > first) text += ", ";
        text += prefix;
        text += names[i];
    }
    return text;
}

// Here last is included, unlike in sql_join_columns: 1 and 3 give "?1, ?2, ?3".
std::string sql_parameters(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        if (i > first) text += ", ";
        text += '?';
        text += std::to_string(i);
    }
    return text;
}

// The edge order left, top, right, bottom must match bind_rect and the column order in the
// statements.
Rect2 read_rect(const DbOperation& operation, int column) {
    return Rect2::fromEdges(operation.getFloat(column).value, operation.getFloat(column + 1).value,
                            operation.getFloat(column + 2).value, operation.getFloat(column + 3).value);
}

bool bind_rect(DbOperation& operation, int param, const Rect2& rect) {
    return operation.bindFloat(param, rect.left()) && operation.bindFloat(param + 1, rect.top()) &&
           operation.bindFloat(param + 2, rect.right()) && operation.bindFloat(param + 3, rect.bottom());
}

} // namespace qm
