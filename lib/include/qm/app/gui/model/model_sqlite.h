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

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/db/radio.h"
#include "qm/db/sqlite.h"

#include <QAbstractTableModel>

#include <unordered_map>
#include <vector>

namespace qm {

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
    SchemaTable table() const { return m_table; }

    // Forgets every cached row and reads the ids again, as one model reset.
    void reload();

    void dbInserted(SchemaTable table, const std::vector<s64>& rowIds) override;
    void dbUpdated(SchemaTable table, const std::vector<s64>& rowIds) override;
    void dbDeleted(SchemaTable table, const std::vector<s64>& rowIds) override;

protected:
    // One dataChanged over all columns of the rows from the first to the last listed id (nothing
    // when none is listed). An unlisted id is skipped with skipUnknown, and otherwise resets the
    // model at once.
    void refreshRows(const std::vector<s64>& ids, bool skipUnknown);
    // Reads the id list anew (nothing when the statement is not prepared); no model signal.
    void loadRowIds();

    // The subclass's cache: forget every row / the rows of these ids (uncached ids are ignored).
    virtual void clearCache() = 0;
    virtual void dropCachedRows(const std::vector<s64>& ids) = 0;
    // The own ids whose cells depend on these rows of another table (empty for a table not
    // followed); may repeat ids and name ids the model does not list.
    virtual std::vector<s64> mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) = 0;

private:
    s32 m_numColumns = 0;
    SchemaTable m_table;
    DbStatement m_selectIds;
    std::vector<s64> m_rowIds;
    std::unordered_map<s64, s32> m_idToRow;
};

} // namespace qm
