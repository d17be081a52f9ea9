#pragma once
// qm::CameraGroupsModel: the distinct camera group names in use, for group pickers: every non-empty
// group_name of camera_metadata once, in the catalogue's binary order (case-sensitive, "B" before
// "b"). The GUI application makes the one instance. GUI thread.
// - The list is read again once when a tick ends that announced camera metadata rows (inserted,
//   updated, deleted; however many), and replaced (one model reset) only when the names differ from
//   those shown, so views keep their selection through changes that leave the groups as they were.
// - A query that cannot be prepared or run leaves the list empty.

#include "qm/db/sqlite.h"

#include <QStringListModel>

namespace qm {

class OncePerTick;

class CameraGroupsModel : public QStringListModel {
    Q_OBJECT
public:
    // The query that reads the names.
    static const char* const kGroupsQuery;

    // Prepares the query on the GUI thread's connection, follows the GUI application's metadata
    // signals (the application must exist: asserted) and reads the list once.
    explicit CameraGroupsModel(QObject* parent = nullptr);
    // Releases the statement.
    ~CameraGroupsModel() override;

public slots:
    // Reads the names again now (a reading asked for by the tick is then dropped); the list is
    // replaced only when they changed.
    void rescanData();

private:
    DbStatement m_selectGroups;
    OncePerTick* m_rescan = nullptr; // child of this model
};

} // namespace qm
