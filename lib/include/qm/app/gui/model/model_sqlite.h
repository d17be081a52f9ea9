#pragma once
// qm::SqliteModel: the base of every table model that shows the rows of one catalogue table, one
// model row per record. It keeps the ordered list of the table's record ids in step with the
// catalogue through the change notices of the GUI thread's radio, and decides which Qt model signals
// each change gives; the cells, their cache and the mapping of other tables' rows onto its own come
// from the subclasses.
// - GUI thread only: its statements are prepared on the GUI thread's connection, and its rows change
//   only inside the radio's dispatch (the logic tick) and reload.
// - Row r shows the id at position r of the list; ids stand in the order "SELECT id FROM <table>"
//   returned them at the last (re)load, later inserts appended in the order of their notices.
// - An own-table update or deletion that names an id the model does not list resets the model from
//   the catalogue (it recovers from notices it missed); an insert of an id it lists refreshes that
//   row (a rolled-back insert was reported and the id handed out again).
// - Helpers for the subclasses: the bounds check of a cell, the common header answers, the id of an
//   index; and qm::SqliteRowCache, the rows of a model's cells read on first use and kept by id.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/db/radio.h"
#include "qm/db/sqlite.h"

#include <QAbstractTableModel>
#include <QVariant>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm {

// The cached rows of a table model, kept by record id. `Row` has a member `s64 id`; every id of 0 or
// below shares the one row of key -1.
// - rowAt reaches the row shown at a model position through a table of positions kept beside the
//   model's id list, so that a proxy sorting or filtering every row looks each id up once. The
//   table starts afresh when the id list changes (its generation, SqliteModel::rowListGeneration)
//   and at every clear or drop; a row once cached stays at its address until it is dropped.
template <typename Row> class SqliteRowCache {
public:
    SqliteRowCache() { m_rows.max_load_factor(1.0f); }

    // The row of the id; on first use its id is set and `load(row)` fills it.
    template <typename Load> const Row& row(s64 id, const Load& load) {
        const s64 key = id > 0 ? id : -1;
        const auto [found, added] = m_rows.try_emplace(key);
        if (added) {
            found->second.id = key;
            load(found->second);
        }
        return found->second;
    }
    // The row of the id shown at the position of a model listing `count` rows in the id list of
    // that generation (position below count, asserted).
    template <typename Load>
    const Row& rowAt(size_t position, size_t count, s64 id, u64 generation, const Load& load) {
        if (!m_positionsValid || generation != m_positionsGeneration || m_byPosition.size() != count) {
            m_byPosition.assign(count, nullptr);
            m_positionsGeneration = generation;
            m_positionsValid = true;
        }
        QM_ASSERT(position < count);
        if (position >= count) return row(id, load);
        const Row*& slot = m_byPosition[position];
        if (slot == nullptr) slot = &row(id, load);
        return *slot;
    }
    // The cached row of the id; null when it is not cached (nothing is read).
    const Row* find(s64 id) const {
        const auto found = m_rows.find(id > 0 ? id : -1);
        return found == m_rows.end() ? nullptr : &found->second;
    }
    // Room for n rows without rehashing (a fill of every row).
    void reserve(size_t n) { m_rows.reserve(n); }
    // Forgets every row / the rows of these ids (uncached ids are ignored).
    void clear() {
        m_positionsValid = false;
        m_rows.clear();
    }
    void drop(const std::vector<s64>& ids) {
        m_positionsValid = false;
        for (const s64 id : ids)
            m_rows.erase(id);
    }

private:
    std::unordered_map<s64, Row> m_rows;
    std::vector<const Row*> m_byPosition;
    u64 m_positionsGeneration = 0;
    bool m_positionsValid = false;
};

class ShownColumns;

class SqliteModel : public QAbstractTableModel, public DbListener {
    Q_OBJECT
public:
    // Prepares "SELECT id FROM <table>" on the calling (GUI) thread's connection, loads the ids and
    // subscribes to the table on that thread's radio. A statement that fails to prepare (logged by
    // the database layer) leaves the model empty for good.
    SqliteModel(SchemaTable table, int numColumns, QObject* parent);
    // Releases the statement; the listener base then unsubscribes.
    ~SqliteModel() override;

    // A table has no children: 0 under a valid parent.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override = 0;

    // The id shown at the row; the caller checks that the row lies in 0 to rowCount - 1.
    s64 rowId(int row) const { return m_rowIds[size_t(row)]; }
    // The row showing the id; -1 when the model does not list it.
    int rowOf(s64 id) const {
        const auto found = m_idToRow.find(id);
        return found == m_idToRow.end() ? -1 : int(found->second);
    }
    SchemaTable table() const { return m_table; }

    // Forgets every cached row and reads the ids again, as one model reset; the subclass may read
    // every row's cells at once inside the reset (fillCache).
    void reload();

    void dbInserted(SchemaTable table, const std::vector<s64>& rowIds) override;
    void dbUpdated(SchemaTable table, const std::vector<s64>& rowIds) override;
    void dbDeleted(SchemaTable table, const std::vector<s64>& rowIds) override;

protected:
    // The alignment of every cell and header text of the table models.
    static constexpr int kCellAlignment = Qt::AlignLeft | Qt::AlignVCenter;

    // The id of table T that any index of a model or of a proxy over it carries in its user role; -1
    // when it carries none.
    template <SchemaTable T> static RecordId<T> indexId(const QModelIndex& index) {
        if (!index.isValid() || index.model() == nullptr) return RecordId<T>();
        return gui_variant_id<T>(index.model()->data(index, Qt::UserRole));
    }
    // Whether the index is valid and names a row and a column of this model.
    bool isCell(const QModelIndex& index) const;
    // A horizontal header section of the columns: the alignment, `text()` for the display role, the
    // item model's answer for other roles; nothing outside the columns or for the vertical header.
    template <typename Text>
    QVariant columnHeader(int section, Qt::Orientation orientation, int role, const Text& text) const {
        if (orientation != Qt::Horizontal || section < 0 || section >= m_numColumns) return QVariant();
        switch (role) {
        case Qt::TextAlignmentRole:
            return kCellAlignment;
        case Qt::DisplayRole:
            return text();
        default:
            return QAbstractItemModel::headerData(section, orientation, role);
        }
    }

    // One dataChanged over all columns of the rows from the first to the last listed id (nothing
    // when none is listed). An unlisted id is skipped with skipUnknown, and otherwise resets the
    // model at once.
    void refreshRows(const std::vector<s64>& ids, bool skipUnknown);
    // Reads the id list anew (nothing when the statement is not prepared); no model signal.
    void loadRowIds();
    // Whether the id is in the list.
    bool isListed(s64 id) const { return m_idToRow.find(id) != m_idToRow.end(); }
    // A number that changes whenever the id list does (a load, rows added or removed).
    u64 rowListGeneration() const { return m_rowListGeneration; }

    // The subclass's cache: forget every row / the rows of these ids (uncached ids are ignored).
    virtual void clearCache() = 0;
    virtual void dropCachedRows(const std::vector<s64>& ids) = 0;
    // The subclass's cache read ahead of first use, so that a proxy filtering or sorting every row
    // does not read them one query each; rows not read stay for their first use. The base reads
    // nothing.
    // - fillCache: every listed row, inside a reload's reset once the ids are read.
    // - fillCachedRows: the rows of these ids (dropped just before), when the catalogue reports
    //   them inserted (before they join the list) or updated (before their rows are refreshed).
    virtual void fillCache() {}
    virtual void fillCachedRows(const std::vector<s64>& ids) { (void)ids; }
    // The subclass's constructor, for another table it follows whose `columns` (comma-separated
    // SQL names, read with the GUI thread's connection) are all the model shows of its rows: an
    // update of such a row refreshes the own rows mapped to it only when those columns changed.
    // The catalogue rewrites rows without changing what a model shows: a node's at every change of
    // its state (the local node's about once a second, a network node's at every photo it sends),
    // a camera model's whenever a camera of it describes itself.
    void followShownColumnsOnly(SchemaTable table, const char* columns);
    // The own ids whose cells depend on these rows of another table (empty for a table not
    // followed); may repeat ids and name ids the model does not list.
    virtual std::vector<s64> mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) = 0;

private:
    // The subclass's clearCache, and the shown columns held read again: every row is read anew.
    void forgetAllRows();

    s32 m_numColumns = 0;
    SchemaTable m_table;
    DbStatement m_selectIds;
    std::vector<s64> m_rowIds;
    std::unordered_map<s64, s32> m_idToRow;
    u64 m_rowListGeneration = 0;
    // The tables followed for their shown columns only, each with the columns' values it holds.
    std::vector<std::pair<SchemaTable, std::unique_ptr<ShownColumns>>> m_shownColumns;
};

} // namespace qm
