// The photo filter: twelve criteria tested in a fixed order on the photo model's cells, the camera
// group looked up in the catalogue.

#include "qm/app/gui/model/model_filteredphoto.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

namespace qm {

// Shows the photo model's rows that pass the active tests, and orders them when sorted. Each
// setter stores one criterion or flag and invalidates the filter, after which Qt runs
// filterAcceptsRow again; setCriteria goes through the same setters for the fields that differ.
// The tests read cells of the source model, except for the group, which is looked up through the
// photo id. Sorting asks the photo model to compare first and falls back on Qt's own comparison.
FilteredPhotoModel::FilteredPhotoModel(QObject* parent) : QSortFilterProxyModel(parent) {
    if (GUIApplication* gui = AppContext().gui()) setSourceModel(gui->photoModel());
}

FilteredPhotoModel::~FilteredPhotoModel() = default;

// Only fields that differ are passed on, because each setter invalidates the filter: a new camera
// and a new batch number cost two invalidations, an equal set costs none. The show flags are left
// as they are.
void FilteredPhotoModel::setCriteria(const Criteria& criteria) {
    if (criteria.camera != m_criteria.camera) setFilterCamera(criteria.camera);
    if (criteria.group != m_criteria.group) setFilterGroup(criteria.group);
    if (criteria.formats != m_criteria.formats) setFilterImageTypes(criteria.formats);
    if (criteria.sessionName != m_criteria.sessionName) setFilterSessionName(criteria.sessionName);
    if (criteria.ratings != m_criteria.ratings) setFilterRatings(criteria.ratings);
    if (criteria.locations != m_criteria.locations) setFilterLocations(criteria.locations);
    if (criteria.batchNum != m_criteria.batchNum) setFilterBatchNum(criteria.batchNum);
    if (criteria.sessionNum != m_criteria.sessionNum) setFilterSessionNum(criteria.sessionNum);
}

void FilteredPhotoModel::showHidden(bool show) {
    m_showHidden = show;
    invalidateFilter();
}

void FilteredPhotoModel::showOnCard(bool show) {
    m_showOnCard = show;
    invalidateFilter();
}

void FilteredPhotoModel::showVideos(bool show) {
    m_showVideos = show;
    invalidateFilter();
}

void FilteredPhotoModel::showNotBackedUp(bool show) {
    m_showNotBackedUp = show;
    invalidateFilter();
}

void FilteredPhotoModel::setFilterCamera(QString cameraName) {
    m_criteria.camera = cameraName;
    invalidateFilter();
}

void FilteredPhotoModel::setFilterGroup(QString group) {
    m_criteria.group = group;
    invalidateFilter();
}

void FilteredPhotoModel::setFilterImageTypes(QSet<QString> formats) {
    m_criteria.formats = formats;
    invalidateFilter();
}

void FilteredPhotoModel::setFilterSessionName(QString sessionName) {
    m_criteria.sessionName = sessionName;
    invalidateFilter();
}

void FilteredPhotoModel::setFilterRatings(QSet<int> ratings) {
    m_criteria.ratings = ratings;
    invalidateFilter();
}

void FilteredPhotoModel::setFilterLocations(QSet<QString> locations) {
    m_criteria.locations = locations;
    invalidateFilter();
}

void FilteredPhotoModel::setFilterBatchNum(int batchNum) {
    m_criteria.batchNum = batchNum;
    invalidateFilter();
}

void FilteredPhotoModel::setFilterSessionNum(int sessionNum) {
    m_criteria.sessionNum = sessionNum;
    invalidateFilter();
}

bool FilteredPhotoModel::lessThan(const QModelIndex& sourceLeft, const QModelIndex& sourceRight) const {
    // The photo model's own comparison is used only when both indexes belong to one PhotoGridModel
    // and the sort role is the display role; if handled is still false after the call, Qt compares
    // the cells.
    const auto* photos = qobject_cast<const PhotoGridModel*>(sourceLeft.model());
    if (photos != nullptr && sortRole() == Qt::DisplayRole && sourceRight.model() == photos) {
        bool handled = false;
        const bool less = photos->textLessThan(sourceLeft, sourceRight, sortCaseSensitivity(),
                                               isSortLocaleAware(), handled);
        if (handled) return less;
    }
    return QSortFilterProxyModel::lessThan(sourceLeft, sourceRight);
}

bool FilteredPhotoModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QAbstractItemModel* source = sourceModel();
    if (!source) return false;
    auto cell = [&](u32 column, int role = Qt::DisplayRole) {
        return source->data(source->index(sourceRow, int(column), sourceParent), role);
    };
    // An empty set or string means no filter, here and in the tests below, while the numbers use a
    // negative value for that.
    if (!m_criteria.locations.isEmpty() &&
        !m_criteria.locations.contains(cell(PHOTOGRIDCOLUMN_Location).toString()))
        return false;
    if (!m_showHidden && cell(PHOTOGRIDCOLUMN_Hidden).toBool()) return false;
    // A photo whose IsSaved cell is false is what showOnCard governs.
    if (!m_showOnCard && !cell(PHOTOGRIDCOLUMN_IsSaved).toBool()) return false;
    if (!m_showVideos && !cell(PHOTOGRIDCOLUMN_IsImage).toBool()) return false;
    if (!m_showNotBackedUp) {
        // The texts None and Unknown both count as not backed up; another text, an empty one
        // included, passes.
        const QString backup = cell(PHOTOGRIDCOLUMN_Backup).toString();
        if (backup == QLatin1String("None") || backup == QLatin1String("Unknown")) return false;
    }
    if (!m_criteria.camera.isEmpty() && cell(PHOTOGRIDCOLUMN_Camera).toString() != m_criteria.camera)
        return false;
    // This test costs a catalogue lookup for each row that reaches it, so rows dropped above are
    // spared it, and no lookup is made while the group is empty.
    if (!m_criteria.group.isEmpty()) {
        const PhotoId photoId =
            PhotoGridModel::idFromIndex(source->index(sourceRow, PHOTOGRIDCOLUMN_Location, sourceParent));
        const CameraMetadataRecord metadata = SchemaContext().findCameraMetadataByPhotoId(photoId);
        if (QString::fromUtf8(string_cstr(metadata.group_name)) != m_criteria.group) return false;
    }
    if (!m_criteria.formats.isEmpty() &&
        !m_criteria.formats.contains(cell(PHOTOGRIDCOLUMN_Format).toString()))
        return false;
    // Ratings are compared as numbers, read through the edit role where the other tests take the
    // display role.
    if (!m_criteria.ratings.isEmpty() &&
        !m_criteria.ratings.contains(cell(PHOTOGRIDCOLUMN_Rating, Qt::EditRole).toInt()))
        return false;
    // From 0 up the number is compared, so batch 0 can be filtered for; -1 turns the test off.
    if (m_criteria.batchNum >= 0 && cell(PHOTOGRIDCOLUMN_Batch).toLongLong() != m_criteria.batchNum)
        return false;
    if (!m_criteria.sessionName.isEmpty() &&
        cell(PHOTOGRIDCOLUMN_SessionName).toString() != m_criteria.sessionName)
        return false;
    if (m_criteria.sessionNum >= 0 && cell(PHOTOGRIDCOLUMN_SessionNum).toLongLong() != m_criteria.sessionNum)
        return false;
    return true;
}

} // namespace qm
