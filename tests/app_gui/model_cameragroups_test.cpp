// The camera groups list against the real grid's group action: distinct non-empty names in binary
// order, a rescan that finds the same names emitting nothing, a group gone with its last member,
// one reading for every metadata row of a tick, and an empty list when the query cannot be
// prepared.

#include "qm/app/gui/model/model_cameragroups.h"

#include "model_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/selections.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/statement_runs.h"

#include <QSignalSpy>

#include <gmock/gmock.h>

namespace qm::test {
namespace {

using ::testing::IsEmpty;

const char* const kGroupedCameras =
    "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'Node A');"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
    " (1, 1, 'k1', 'S1', 11, 'Ready'), (2, 1, 'k2', 'S2', 11, 'Ready'), (3, 1, 'k3', 'S3', 11, 'Ready'),"
    " (4, 1, 'k4', 'S4', 11, 'Ready');"
    "INSERT INTO camera_metadata (id, camera_id, name) VALUES (1, 1, 'one'), (2, 2, 'two'), (3, 3, 'three'),"
    " (4, 4, 'four');";

class CameraGroupsModelTest : public ModelTest {
protected:
    void setGroup(s64 camera, const char* group) {
        CameraSelection selection;
        selection.mode = CAMERASELECTION_Single;
        selection.cameraId = CameraId(camera);
        grid_set_camera_group(AppContext().grid(), selection, String(group));
        endTick();
    }
    // The change notices collected so far are delivered and the tick that brought them ends.
    void endTick() {
        dispatch();
        emit gui().tickEnd();
    }
};

TEST_F(CameraGroupsModelTest, TheListFollowsTheGroupsTheGridSets) {
    write(kGroupedCameras);
    dispatch();
    gui().createModels();
    CameraGroupsModel& model = *gui().cameraGroupsModel();
    EXPECT_THAT(model.stringList(), IsEmpty()) << "no camera has a group";
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

    setGroup(1, "A");
    setGroup(2, "A");
    setGroup(3, "B");
    EXPECT_EQ(model.stringList(), QStringList({"A", "B"}));
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(1, 0), Qt::DisplayRole).toString(), "B");

    // Case matters and the order is by bytes: "B" before "b".
    setGroup(4, "b");
    EXPECT_EQ(model.stringList(), QStringList({"A", "B", "b"}));
    const qsizetype resetsSoFar = resets.count();
    EXPECT_EQ(resetsSoFar, 3) << "one reset per change of the names, none for the second A";

    // A rename that keeps the groups rescans and finds the same names.
    grid_rename_camera(AppContext().grid(), CameraId(2), String("renamed"));
    endTick();
    EXPECT_EQ(sqlite3Query("SELECT name FROM camera_metadata WHERE camera_id = 2;"), "renamed\n");
    setGroup(1, "A");
    EXPECT_EQ(resets.count(), resetsSoFar);

    // The last member of B leaves it; A keeps one member.
    setGroup(3, "");
    EXPECT_EQ(model.stringList(), QStringList({"A", "b"}));
    setGroup(1, "");
    EXPECT_EQ(model.stringList(), QStringList({"A", "b"}));
    setGroup(2, "");
    EXPECT_EQ(model.stringList(), QStringList({"b"}));
    write("DELETE FROM camera_metadata WHERE camera_id = 4;");
    endTick();
    EXPECT_THAT(model.stringList(), IsEmpty());
    EXPECT_EQ(resets.count(), resetsSoFar + 3);
}

// A tick may bring a metadata row for every camera of a large rig: the rows of a rig coming up, a
// group given to every camera. Each such tick reads the names once, when it ends, not once per row
// (a thousand readings of a thousand rows each).
TEST_F(CameraGroupsModelTest, TheRowsOfOneTickAreReadOnceWhenTheTickEnds) {
    constexpr int cameras = 200;
    gui().createModels();
    CameraGroupsModel& model = *gui().cameraGroupsModel();
    StatementRuns readings(SchemaContext().connection().sqlDb(), CameraGroupsModel::kGroupsQuery);
    std::string rig = "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'Node A');";
    for (int i = 1; i <= cameras; ++i) {
        const std::string id = std::to_string(i);
        rig += "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES (" +
               id + ", 1, 'k" + id + "', 'S" + id +
               "', 11, 'Ready');"
               "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (" +
               id + ", 'cam " + id + "', '" + (i % 2 ? "left" : "right") + "');";
    }
    struct Step {
        const char* what;
        std::string sql;
        QStringList names;
    };
    const Step steps[] = {
        {"the rig comes up", "BEGIN;" + rig + "COMMIT;", {"left", "right"}},
        {"every camera is given one group", "UPDATE camera_metadata SET group_name = 'all';", {"all"}},
        {"every camera goes", "DELETE FROM camera_metadata;", {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int before = readings.runs();
        write(step.sql);
        dispatch();
        EXPECT_EQ(readings.runs(), before) << "the names were read before the tick ended";
        emit gui().tickEnd();
        EXPECT_EQ(readings.runs(), before + 1) << "one reading for the tick's " << cameras << " rows";
        EXPECT_EQ(model.stringList(), step.names);
        QCoreApplication::processEvents();
        EXPECT_EQ(readings.runs(), before + 1) << "a reading was left to run again";
    }
}

TEST_F(CameraGroupsModelTest, EachMetadataSignalRescansWhenItsTickEnds) {
    sqlite3Script(kGroupedCameras);
    CameraGroupsModel model;
    // Written by another process: nothing is reported until a signal asks for a rescan.
    sqlite3Script("UPDATE camera_metadata SET group_name = 'Z' WHERE id = 1;");
    emit gui().tickEnd();
    EXPECT_THAT(model.stringList(), IsEmpty());
    emit gui().cameraMetadataUpdated(CameraMetadataId(1));
    emit gui().tickEnd();
    EXPECT_EQ(model.stringList(), QStringList({"Z"}));
    sqlite3Script("UPDATE camera_metadata SET group_name = 'a' WHERE id = 2;");
    emit gui().cameraMetadataInserted(CameraMetadataId(2));
    emit gui().tickEnd();
    EXPECT_EQ(model.stringList(), QStringList({"Z", "a"}));
    sqlite3Script("DELETE FROM camera_metadata WHERE id = 1;");
    emit gui().cameraMetadataDeleted(CameraMetadataId(1));
    emit gui().tickEnd();
    EXPECT_EQ(model.stringList(), QStringList({"a"}));
}

TEST_F(CameraGroupsModelTest, AQueryThatCannotBePreparedGivesAnEmptyList) {
    sqlite3Script(kGroupedCameras);
    sqlite3Script("UPDATE camera_metadata SET group_name = 'A';"
                  "ALTER TABLE camera_metadata RENAME COLUMN group_name TO grp;");
    LogCapture log(LOGCATEGORY_DB);
    CameraGroupsModel model;
    EXPECT_THAT(model.stringList(), IsEmpty());
    emit gui().cameraMetadataUpdated(CameraMetadataId(1));
    emit gui().tickEnd();
    EXPECT_THAT(model.stringList(), IsEmpty());
    EXPECT_FALSE(log.lines().empty()) << "the failed prepare is logged";
}

} // namespace
} // namespace qm::test
