// The table model base: the id list of one catalogue table kept in step with its change notices.

#include "qm/app/gui/model/model_sqlite.h"

#include "qm/app/gui/gui_metatypes.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

namespace qm {

// The values of another table's columns that a model shows, held per row, so that an update of a
// row that leaves them as they were refreshes nothing.
class ShownColumns {
public:
    // Prepares the lookups of `columns` of `table` on the connection and holds every row's values.
    void prepare(DbConnection& connection, const char* table, const char* columns);
    void release();
    // Of these updated rows, those whose values differ from the ones held, a row not held (or no
    // longer in the catalogue) counting as changed; their values are held from now on.
    std::vector<s64> changed(const std::vector<s64>& ids);
    // Holds every row's values as the catalogue has them now.
    void readAll();

private:
    DbStatement m_selectOne;
    DbStatement m_selectAll;
    int m_count = 0;
    std::unordered_map<s64, std::string> m_values;
};

namespace {

// The shown values of one row: `count` columns from `first` on, joined by a unit separator.
std::string shown_values(const DbOperation& operation, int first, int count) {
    std::string values;
    for (int column = first; column < first + count; ++column) {
        if (column > first) values += '\x1f';
        const Result<std::string_view> text = operation.getText(column);
        if (text.ok) values.append(text.value);
    }
    return values;
}

} // namespace

void ShownColumns::prepare(DbConnection& connection, const char* table, const char* columns) {
    m_count = 1 + int(std::count(columns, columns + std::strlen(columns), ','));
    const std::string one = std::string("SELECT ") + columns + " FROM " + table + " WHERE id = ?";
    const std::string all = std::string("SELECT id, ") + columns + " FROM " + table;
    m_selectOne.prepare(connection, String(one.c_str()));
    m_selectAll.prepare(connection, String(all.c_str()));
    readAll();
}

void ShownColumns::release() {
    m_selectOne.release();
    m_selectAll.release();
}

void ShownColumns::readAll() {
    m_values.clear();
    if (!m_selectAll.isPrepared()) return;
    DbOperation operation(m_selectAll);
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) break;
        const Result<long long> id = operation.getInt64(0);
        if (id.ok) m_values[id.value] = shown_values(operation, 1, m_count);
    }
}

std::vector<s64> ShownColumns::changed(const std::vector<s64>& ids) {
    std::vector<s64> changed;
    for (const s64 id : ids) {
        bool found = false;
        std::string values;
        if (m_selectOne.isPrepared()) {
            DbOperation operation(m_selectOne);
            if (operation.bindInt64(1, id)) {
                const Result<DbOperation::State> step = operation.step();
                found = step.ok && step.value == DbOperation::RowReady;
                if (found) values = shown_values(operation, 0, m_count);
            }
        }
        const auto held = m_values.find(id);
        if (found && held != m_values.end() && held->second == values) continue;
        changed.push_back(id);
        if (found)
            m_values[id] = std::move(values);
        else if (held != m_values.end())
            m_values.erase(held);
    }
    return changed;
}

SqliteModel::SqliteModel(SchemaTable table, int numColumns, QObject* parent)
    : QAbstractTableModel(parent), m_numColumns(numColumns), m_table(table) {
    gui_register_metatypes();
    m_idToRow.max_load_factor(1.0f);
    SchemaContext schema;
    const string_t& tableName = SchemaTable_to_string(table);
    QM_ASSERT_AS(string_not_empty(tableName), "string_not_empty(tableName)");
    if (schema.isOpen()) {
        const std::string sql = std::string("SELECT id FROM ") + string_cstr(tableName);
        m_selectIds.prepare(schema.connection(), String(sql.c_str()));
    }
    loadRowIds();
    schema.radio().addListener(this, table);
}

SqliteModel::~SqliteModel() {
    m_selectIds.release();
    for (auto& [table, shown] : m_shownColumns)
        shown->release();
}

void SqliteModel::followShownColumnsOnly(SchemaTable table, const char* columns) {
    SchemaContext schema;
    if (!schema.isOpen()) return;
    auto shown = std::make_unique<ShownColumns>();
    shown->prepare(schema.connection(), string_cstr(SchemaTable_to_string(table)), columns);
    m_shownColumns.emplace_back(table, std::move(shown));
}

void SqliteModel::forgetAllRows() {
    clearCache();
    for (auto& [table, shown] : m_shownColumns)
        shown->readAll();
}

int SqliteModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rowIds.size());
}

int SqliteModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_numColumns;
}

bool SqliteModel::isCell(const QModelIndex& index) const {
    return index.isValid() && index.model() != nullptr && index.row() >= 0 && index.column() >= 0 &&
           index.row() < rowCount() && index.column() < m_numColumns;
}

void SqliteModel::reload() {
    forgetAllRows();
    beginResetModel();
    loadRowIds();
    fillCache();
    endResetModel();
}

void SqliteModel::loadRowIds() {
    if (!m_selectIds.isPrepared()) return;
    ++m_rowListGeneration;
    m_rowIds.clear();
    m_idToRow.clear();
    DbOperation operation(m_selectIds);
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) break;
        const Result<long long> id = operation.getInt64(0);
        if (!id.ok) continue;
        // A repeated id (the statement never gives one) keeps its first row.
        if (!m_idToRow.emplace(id.value, s32(m_rowIds.size())).second) continue;
        m_rowIds.push_back(id.value);
    }
}

void SqliteModel::dbInserted(SchemaTable table, const std::vector<s64>& rowIds) {
    if (table != m_table) {
        const std::vector<s64> own = mapToOwnIds(table, rowIds);
        dropCachedRows(own);
        refreshRows(own, true);
        return;
    }
    dropCachedRows(rowIds);
    // An id the model lists already (a reported insert that was rolled back gave its id out again),
    // or one repeated in the list, refreshes its row instead of adding a second one.
    std::vector<s64> added, listed;
    std::unordered_set<s64> seen;
    for (const s64 id : rowIds) {
        if (m_idToRow.count(id) || !seen.insert(id).second)
            listed.push_back(id);
        else
            added.push_back(id);
    }
    if (!added.empty()) {
        fillCachedRows(added);
        const int first = int(m_rowIds.size());
        m_rowIds.reserve(m_rowIds.size() + added.size());
        m_idToRow.reserve(m_idToRow.size() + added.size());
        beginInsertRows(QModelIndex(), first, first + int(added.size()) - 1);
        for (const s64 id : added) {
            QM_ASSERT(m_rowIds.size() == m_idToRow.size());
            QM_ASSERT(m_idToRow.find(id) == m_idToRow.end());
            m_idToRow[id] = s32(m_rowIds.size());
            m_rowIds.push_back(id);
        }
        ++m_rowListGeneration;
        endInsertRows();
    }
    refreshRows(listed, true);
}

void SqliteModel::dbUpdated(SchemaTable table, const std::vector<s64>& rowIds) {
    if (table != m_table) {
        // A row followed for shown columns only counts when those changed.
        const auto shown = std::find_if(m_shownColumns.begin(), m_shownColumns.end(),
                                        [table](const auto& entry) { return entry.first == table; });
        const std::vector<s64> changed =
            shown == m_shownColumns.end() ? rowIds : shown->second->changed(rowIds);
        if (changed.empty()) return;
        const std::vector<s64> own = mapToOwnIds(table, changed);
        dropCachedRows(own);
        refreshRows(own, true);
        return;
    }
    dropCachedRows(rowIds);
    fillCachedRows(rowIds);
    refreshRows(rowIds, false);
}

void SqliteModel::dbDeleted(SchemaTable table, const std::vector<s64>& rowIds) {
    if (table != m_table) {
        // The deleted rows can no longer be looked up: every row may depend on them.
        forgetAllRows();
        if (!m_rowIds.empty())
            emit dataChanged(index(0, 0), index(int(m_rowIds.size()) - 1, m_numColumns - 1), {});
        return;
    }
    dropCachedRows(rowIds);
    std::vector<s32> rows;
    rows.reserve(rowIds.size());
    for (const s64 id : rowIds) {
        const auto found = m_idToRow.find(id);
        if (found == m_idToRow.end()) {
            reload();
            return;
        }
        rows.push_back(found->second);
    }
    // Highest rows first; a run of adjacent rows leaves in one removal, a row named twice once.
    std::sort(rows.begin(), rows.end(), std::greater<s32>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    size_t i = 0;
    while (i < rows.size()) {
        const s32 last = rows[i];
        s32 first = last;
        while (i + 1 < rows.size() && rows[i + 1] == first - 1)
            first = rows[++i];
        ++i;
        beginRemoveRows(QModelIndex(), first, last);
        for (s32 r = first; r <= last; ++r)
            m_idToRow.erase(m_rowIds[size_t(r)]);
        m_rowIds.erase(m_rowIds.begin() + first, m_rowIds.begin() + last + 1);
        const s32 removed = last - first + 1;
        for (size_t r = size_t(first); r < m_rowIds.size(); ++r)
            m_idToRow[m_rowIds[r]] -= removed;
        ++m_rowListGeneration;
        endRemoveRows();
    }
}

void SqliteModel::refreshRows(const std::vector<s64>& ids, bool skipUnknown) {
    if (ids.empty()) return;
    s32 first = 2147483647;
    s32 last = -1;
    for (const s64 id : ids) {
        const auto found = m_idToRow.find(id);
        if (found == m_idToRow.end()) {
            if (skipUnknown) continue;
            reload();
            return;
        }
        first = std::min(first, found->second);
        last = std::max(last, found->second);
    }
    if (last < first) return;
    emit dataChanged(index(first, 0), index(last, m_numColumns - 1), {});
}

} // namespace qm
