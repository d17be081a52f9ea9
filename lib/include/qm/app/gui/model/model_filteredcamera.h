#pragma once
// qm::FilteredCameraModel: a sort-filter proxy over the application's camera table model that shows
// the cameras with given statuses and, when asked, of one group and one node. Each panel or dialog
// that lists cameras makes its own, so each view filters on its own over the one shared model.
// - GUI thread only. Rows are tested on the cells the camera model shows (its row cache), never by
//   a query of its own; columns pass unfiltered; sorting is the proxy's default as its owner sets it.
// - Every slot stores its value and filters the whole source again, also when the value is the one
//   it had (what changes in the rows then shows as the proxy's row signals).

#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>

namespace qm {

class FilteredCameraModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    // Every filter off; the source is the GUI application's camera model (the application must exist:
    // asserted by its accessor; without it the proxy stays empty).
    explicit FilteredCameraModel(QObject* parent = nullptr);

public slots:
    // Whether the group / node is tested; switching a test off keeps its name for the next time.
    void filterGroup(bool filter);
    void filterNode(bool filter);
    // The qm::CameraStatus values that pass; an empty set lets every status pass. A Status cell that
    // names no status counts as CAMERASTATUS_Count (6).
    void setStatuses(QSet<int> statuses);
    // The group / node name a camera must show exactly (case-sensitive, untrimmed); an empty group
    // matches cameras without a group.
    void setGroup(QString group);
    void setNode(QString node);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool m_filterGroup = false;
    bool m_filterNode = false;
    QSet<int> m_statuses;
    QString m_group;
    QString m_node;
};

} // namespace qm
