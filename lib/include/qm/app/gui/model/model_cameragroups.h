#pragma once
// qm::CameraGroupsModel: the distinct camera group names in use, for group pickers: every non-empty
// group_name of camera_metadata once, in the catalogue's binary order (case-sensitive, "B" before
// "b"). The GUI application makes the one instance. GUI thread.
// - The list is read again on each camera metadata row the GUI application announces (inserted,
//   updated, deleted), and replaced (one model reset) only when the names differ from those shown,
//   so views keep their selection through changes that leave the groups as they were.
// - A query that cannot be prepared or run leaves the list empty.

#include "qm/db/sqlite.h"

#include <QStringListModel>

namespace qm {

class CameraGroupsModel : public QStringListModel {
    Q_OBJECT
public:
    // Prepares the query on the GUI thread's connection, follows the GUI application's metadata
    // signals (the application must exist: asserted) and reads the list once.
    explicit CameraGroupsModel(QObject* parent = nullptr);
    // Releases the statement.
    ~CameraGroupsModel() override;

public slots:
    // Reads the names again; the list is replaced only when they changed.
    void rescanData();

private:
    DbStatement m_selectGroups;
};

} // namespace qm
