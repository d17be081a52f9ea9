// The camera groups list: the distinct non-empty group names of the catalogue.

#include "qm/app/gui/model/model_cameragroups.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

namespace qm {

namespace {

const char* const kSelectCameraGroups = "SELECT DISTINCT group_name -- 0\n"
                                        "FROM camera_metadata\n"
                                        "WHERE group_name IS NOT NULL AND group_name != ''\n"
                                        "ORDER BY group_name";

} // namespace

CameraGroupsModel::CameraGroupsModel(QObject* parent) : QStringListModel(parent) {
    GUIApplication* gui = AppContext().gui(); // asserted by the accessor
    SchemaContext schema;
    if (schema.isOpen()) m_selectGroups.prepare(schema.connection(), String(kSelectCameraGroups));
    if (gui) {
        connect(gui, &GUIApplication::cameraMetadataInserted, this, &CameraGroupsModel::rescanData);
        connect(gui, &GUIApplication::cameraMetadataUpdated, this, &CameraGroupsModel::rescanData);
        connect(gui, &GUIApplication::cameraMetadataDeleted, this, &CameraGroupsModel::rescanData);
    }
    rescanData();
}

CameraGroupsModel::~CameraGroupsModel() {
    m_selectGroups.release();
}

void CameraGroupsModel::rescanData() {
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
