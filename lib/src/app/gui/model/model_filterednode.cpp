// The node filter: nodes without a connected camera shown or not.

#include "qm/app/gui/model/model_filterednode.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_nodegrid.h"

namespace qm {

// Leaves out nodes with no connected camera unless showAbsent(true) was called; that setter
// invalidates the filter so that filterAcceptsRow runs again with the new flag.
FilteredNodeModel::FilteredNodeModel(QObject* parent) : QSortFilterProxyModel(parent) {
    if (GUIApplication* gui = AppContext().gui()) setSourceModel(gui->nodeModel());
}

void FilteredNodeModel::showAbsent(bool show) {
    m_showAbsent = show;
    invalidateFilter();
}

void FilteredNodeModel::showPrivate(bool show) {
    m_showPrivate = show;
    invalidateFilter();
}

bool FilteredNodeModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    if (m_showAbsent) return true;
    const QAbstractItemModel* source = sourceModel();
    if (!source) return false;
    const QVariant connected =
        source->data(source->index(sourceRow, int(NODEGRIDCOLUMN_Connected), sourceParent), Qt::DisplayRole);
    // The cell is a count of cameras: a node with 0 is dropped, one with 2 is kept. A cell that
    // converts to no number counts as 0.
    return connected.toInt() != 0;
}

} // namespace qm
