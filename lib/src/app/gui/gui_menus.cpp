// The rows the context menus take from their tables.

#include "qm/app/gui/gui_menus.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QSet>

namespace qm {

// Turns a table's selection into column 0 indexes for the context menus, one per row. A selection
// model as sender reports its whole current selection; otherwise the passed indexes are used, and
// the set merges cells of the same row.
QModelIndexList menu_selection_rows(const QObject* sender, const QItemSelection& selected) {
    if (const auto* model = qobject_cast<const QItemSelectionModel*>(sender)) return model->selectedRows(0);
    QSet<QModelIndex> rows;
    for (const QModelIndex& index : selected.indexes())
        rows.insert(index.model() != nullptr ? index.sibling(index.row(), 0) : QModelIndex());
    return QModelIndexList(rows.begin(), rows.end());
}

QAbstractItemView* menu_popup_view(QObject* sender) {
    return qobject_cast<QAbstractItemView*>(sender);
}

QModelIndexList menu_view_rows(const QAbstractItemView* view) {
    // A view has no selection model until a model is set on it.
    if (view == nullptr || view->selectionModel() == nullptr) return {};
    return view->selectionModel()->selectedRows(0);
}

} // namespace qm
