// The camera filter: statuses, group and node tested on the camera model's cells.

#include "qm/app/gui/model/model_filteredcamera.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"

namespace qm {

// Narrows the camera model to the rows that pass the tests for status, group and node. The setters
// store a criterion and invalidate the filter, which makes Qt run filterAcceptsRow again. That
// method compares the display text of the source cells, and a row must pass each active test.
FilteredCameraModel::FilteredCameraModel(QObject* parent) : QSortFilterProxyModel(parent) {
    if (GUIApplication* gui = AppContext().gui()) setSourceModel(gui->cameraModel());
}

void FilteredCameraModel::filterGroup(bool filter) {
    m_filterGroup = filter;
    invalidateFilter();
}

void FilteredCameraModel::filterNode(bool filter) {
    m_filterNode = filter;
    invalidateFilter();
}

void FilteredCameraModel::setStatuses(QSet<int> statuses) {
    m_statuses = statuses;
    invalidateFilter();
}

void FilteredCameraModel::setGroup(QString group) {
    m_group = group;
    invalidateFilter();
}

void FilteredCameraModel::setNode(QString node) {
    m_node = node;
    invalidateFilter();
}

bool FilteredCameraModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QAbstractItemModel* source = sourceModel();
    if (!source) return false;
    auto text = [&](u32 column) {
        return source->data(source->index(sourceRow, int(column), sourceParent), Qt::DisplayRole).toString();
    };
    // An empty set turns the status test off, so cameras of whatever status pass.
    if (!m_statuses.isEmpty()) {
        const QByteArray status = text(CAMERAGRIDCOLUMN_Status).toUtf8();
        if (!m_statuses.contains(int(CameraStatus_from_string(String(status.constData()))))) return false;
    }
    // A separate flag turns the test on, so an empty m_group can be asked for: it then keeps the
    // cameras whose group cell is empty.
    if (m_filterGroup && text(CAMERAGRIDCOLUMN_Group) != m_group) return false;
    if (m_filterNode && text(CAMERAGRIDCOLUMN_Node) != m_node) return false;
    return true;
}

} // namespace qm
