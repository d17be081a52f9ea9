#pragma once
// qm::NodeGridModel: the table model of the capture nodes of the grid, one row per nodes record in 16
// columns: state, identity, cameras and photos counted, link figures, software, clock and up time.
// The GUI application makes the one instance. GUI thread.
// - A row's cells come from one query on first use, already formatted for display, and are cached
//   by node id until a change of the node, or of one of its cameras or photos, drops them. Clock
//   and Up Time are computed when the row is read; they advance only when it is read again.
// - A figure the catalogue holds as NULL shows an empty cell (0 in the three counts).
// - The Name cell is editable: an edit asks the grid to rename the node and tells the view the cell
//   changed; the cell shows the old name until the catalogue's change notice arrives.
// - The Version header carries the warning icon while the grid's version warning is set.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/app/gui/model/model_sqlite.h"
#include "qm/core/enums.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"

#include <QVariant>

namespace qm {

enum NodeGridColumn : u32 {
    NODEGRIDCOLUMN_Status,
    NODEGRIDCOLUMN_Name,
    NODEGRIDCOLUMN_Address,
    NODEGRIDCOLUMN_Mode,
    NODEGRIDCOLUMN_Cameras,
    NODEGRIDCOLUMN_Connected,
    NODEGRIDCOLUMN_Photos,
    NODEGRIDCOLUMN_TxRate,
    NODEGRIDCOLUMN_Bandwidth,
    NODEGRIDCOLUMN_Latency,
    NODEGRIDCOLUMN_DiskSpace,
    NODEGRIDCOLUMN_MemoryUsage,
    NODEGRIDCOLUMN_Version,
    NODEGRIDCOLUMN_Platform,
    NODEGRIDCOLUMN_Clock,
    NODEGRIDCOLUMN_UpTime,
    NODEGRIDCOLUMN_Count
};

class NodeGridModel : public SqliteModel {
    Q_OBJECT
public:
    // Loads the ids, prepares the row query and the camera and photo mapping statements on the GUI
    // thread's connection, follows cameras and photos, and connects the GUI application's
    // warningsUpdated (the application must exist: asserted).
    explicit NodeGridModel(QObject* parent = nullptr);
    ~NodeGridModel() override;

    QVariant data(const QModelIndex& index, int role) const override;
    // The edit role on the Name cell with a non-empty text asks the grid to rename the node and
    // emits dataChanged for that one cell; anything else gives false and sends nothing.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The node id of any index of this model or of a proxy over it; -1 when it carries none.
    static NodeId idFromIndex(const QModelIndex& index);

public slots:
    // The grid's warning flags changed: the Version header is repainted.
    void warningsUpdated();

protected:
    void clearCache() override;
    void dropCachedRows(const std::vector<s64>& ids) override;
    std::vector<s64> mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) override;

private:
    struct Row {
        s64 id = -1;
        GridNodeStatus status = GRIDNODESTATUS_Disconnected;
        QVariant cells[NODEGRIDCOLUMN_Count];
    };

    const Row& cachedRow(s64 id) const {
        return m_cache.row(id, [this](Row& row) { loadRow(row); });
    }
    void loadRow(Row& row) const;

    mutable DbStatement m_selectRow;
    DbStatement m_selectByCamera;
    DbStatement m_selectByPhoto;
    mutable SqliteRowCache<Row> m_cache;
};

} // namespace qm
