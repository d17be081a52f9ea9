// The barcode filter: hidden barcodes shown or not.

#include "qm/app/gui/model/model_filteredbarcode.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_barcodegrid.h"

namespace qm {

// Leaves out barcodes whose Hidden cell is true unless showHidden(true) was called; that setter
// also invalidates the filter, since rows already tested are not tested again on a flag change
// alone.
FilteredBarcodeModel::FilteredBarcodeModel(QObject* parent) : QSortFilterProxyModel(parent) {
    if (GUIApplication* gui = AppContext().gui()) setSourceModel(gui->barcodeModel());
}

void FilteredBarcodeModel::showHidden(bool show) {
    m_showHidden = show;
    invalidateFilter();
}

bool FilteredBarcodeModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    if (m_showHidden) return true;
    // With hidden rows shown, the test above accepts a row without reading the source.
    const QAbstractItemModel* source = sourceModel();
    if (!source) return false;
    const QVariant hidden =
        source->data(source->index(sourceRow, int(BARCODEGRIDCOLUMN_Hidden), sourceParent), Qt::DisplayRole);
    return !hidden.toBool();
}

} // namespace qm
