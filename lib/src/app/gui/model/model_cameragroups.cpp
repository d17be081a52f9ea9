// The camera groups list: the distinct non-empty group names of the catalogue.

#include "qm/app/gui/model/model_cameragroups.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_oncepertick.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

namespace qm {

const char* const CameraGroupsModel::kGroupsQuery = "SELECT DISTINCT group_name -- 0\n"
                                                    "FROM camera_metadata\n"
                                                    "WHERE group_name IS NOT NULL AND group_name != ''\n"
                                                    "ORDER BY group_name";

CameraGroupsModel::CameraGroupsModel(QObject* parent) : QStringListModel(parent) {
    GUIApplication* gui = AppContext().gui(); // asserted by the accessor
    SchemaContext schema;
    if (schema.isOpen()) m_selectGroups.prepare(schema.connection(), String(kGroupsQuery));
    // A tick may bring a metadata row for every camera (a rig coming up, a group given to every
    // camera): the names are read once for all of them, when the tick ends.
    m_rescan = new OncePerTick(this, [this] { rescanData(); });
    if (gui) {
        for (const auto signal :
             {&GUIApplication::cameraMetadataInserted, &GUIApplication::cameraMetadataUpdated,
              &GUIApplication::cameraMetadataDeleted})
            connect(gui, signal, m_rescan, &OncePerTick::ask);
    }
    rescanData();
}

CameraGroupsModel::~CameraGroupsModel() {
    m_selectGroups.release();
}

void CameraGroupsModel::rescanData() {
    m_rescan->drop();
    QStringList groups;
    if (m_selectGroups.isPrepared()) {
        DbOperation operation(m_selectGroups);
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            if (!step.ok || step.value != DbOperation::RowReady) break;
            const Result<std::string_view> name = operation.getText(0);
            if (name.ok) groups.append(QString::fromUtf8(name.value.data(), qsizetype(name.value.size())));
        }
    }
    if (groups != stringList()) setStringList(groups);
}

} // namespace qm
