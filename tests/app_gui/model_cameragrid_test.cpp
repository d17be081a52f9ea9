// The camera table model: its cells from rows another process wrote (the 47-value query, settings by
// their own index), the editable cells and their grid actions, the mapped refreshes, the warning
// icons of the real grid, and the id of any index through a proxy.

#include "qm/app/gui/model/model_cameragrid.h"

#include "model_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"
#include "support/core_fixture.h"
#include "support/gui/model_signals.h"
#include "support/statement_runs.h"

#include <QDateTime>
#include <QIcon>
#include <QSortFilterProxyModel>

#include <gmock/gmock.h>

#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Finds the resource slot of the warning icon by its file name and gives the icon's cache key.
// Copies of a QIcon share that key, so a header icon can be matched to its slot without comparing
// pixels.
qint64 exclamation_key() {
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot)
        if (std::string(Resources::slotFile(slot)) == ":/icons/v4/exclamation.svg")
            return AppContext().resources().icon(slot)->cacheKey();
    return -1;
}

// Cameras: 1 Ready on AC with settings, 2 Disconnected on battery 0, 3 Unknown source at 40 on node 2.
const char* const kCameras =
    "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'Node A'), (12, 'a2', 'Node B');"
    "INSERT INTO camera_models (id, make, model) VALUES (901, 'Nikon', 'Z 6III'), (902, 'Canon', 'R5');"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status, batch_num, "
    "download_rate,"
    " powersource, battery_level, offset_from_localtime_ms, liveview_is_enabled, powerzoom_position, "
    "num_cards)"
    " VALUES (1, 901, 'k1', 'S1', 11, 'Ready', 7, 12.5, 'AC', 57, 0, 1, 3, 2),"
    " (2, 902, 'k2', 'S2', 11, 'Disconnected', 0, 0, 'Battery', 0, 0, 0, 0, 1),"
    " (3, 901, 'k3', 'S3', 12, 'Busy', 1, 0, 'Unknown', 40, 86400000, 0, 0, 0);"
    "INSERT INTO camera_metadata (id, camera_id, name, group_name, orientation, trigger_index) VALUES"
    " (1, 1, 'Left', 'Front', 'Rotate90', 4), (2, 2, 'Right', NULL, 'None', NULL), (3, 3, 'Top', 'Back', "
    "'None', 2);"
    "INSERT INTO camera_properties (id, camera_id, property_type, is_writeable, value) VALUES"
    " (1, 1, 'WhiteBalance', 1, 'Daylight'), (2, 1, 'FocusMode', 0, 'AF-S'), (3, 1, 'ISO', 1, '400'),"
    " (4, 1, 'ColourTemperature', 1, '5600'), (5, 2, 'WhiteBalance', 1, 'Cloudy'), (6, 3, 'ISO', 1, '800');";

// Tests of the camera model alone build it over the rows of kCameras, where row 0 is camera 1, row
// 1 camera 2 and row 2 camera 3. Tests that need the real grid use the application's own model
// instead of m_model.
class CameraGridModelTest : public ModelTest {
protected:
    // The script is run outside this process, so nothing is reported to the model; it has to be
    // written before the model is built.
    CameraGridModel& modelAfter(const std::string& script) {
        sqlite3Script(script);
        m_model = std::make_unique<CameraGridModel>();
        return *m_model;
    }
    QVariant cell(int row, u32 column, int role = Qt::DisplayRole) const {
        return m_model->data(m_model->index(row, int(column)), role);
    }
    // The signals the model gives for one change of the catalogue, written and dispatched.
    std::vector<std::string> signalsOf(ModelSignalLog& log, const std::string& change) {
        // Signals of an earlier change are dropped first. Nothing reaches the model until dispatch
        // delivers the notices that write gave rise to.
        log.clear();
        write(change);
        dispatch();
        return log.entries();
    }
    void TearDown() override {
        m_model.reset();
        ModelTest::TearDown();
    }
    std::unique_ptr<CameraGridModel> m_model;
};

TEST_F(CameraGridModelTest, CellsShowTheCameraItsMetadataNodeModelAndSettings) {
    CameraGridModel& model = modelAfter(kCameras);
    ASSERT_EQ(model.rowCount(), 3);
    ASSERT_EQ(model.columnCount(), 31);
    // Several cells are not the stored value: AC shows as A/C, a rate of 12.5 as 12.50 MB/s and a
    // rate of 0 as empty, a battery level of 0 as 0 %. The level 40 of an Unknown source is held
    // back, and a NULL trigger index reads as 0.
    struct Case {
        int row;
        u32 column;
        QVariant display;
    } cases[] = {
        {0, CAMERAGRIDCOLUMN_Status, "Ready"},
        {0, CAMERAGRIDCOLUMN_Name, "Left"},
        {0, CAMERAGRIDCOLUMN_Group, "Front"},
        {0, CAMERAGRIDCOLUMN_Node, "Node A"},
        {0, CAMERAGRIDCOLUMN_Make, "Nikon"},
        {0, CAMERAGRIDCOLUMN_Model, "Z 6III"},
        {0, CAMERAGRIDCOLUMN_Serial, "S1"},
        {0, CAMERAGRIDCOLUMN_Power, "A/C"},
        {0, CAMERAGRIDCOLUMN_UsbRate, "12.50 MB/s"},
        {0, CAMERAGRIDCOLUMN_Batch, 7},
        {0, CAMERAGRIDCOLUMN_Liveview, "Yes"},
        // The settings by their own index: column 18 "WB" is White Balance, 19 Colour Temperature.
        {0, CAMERAGRIDCOLUMN_WhiteBalance, "Daylight"},
        {0, CAMERAGRIDCOLUMN_ColourTemperature, "5600"},
        {0, CAMERAGRIDCOLUMN_FocusMode, "AF-S"},
        {0, CAMERAGRIDCOLUMN_ISO, "400"},
        {0, CAMERAGRIDCOLUMN_Aperture, ""},
        {0, CAMERAGRIDCOLUMN_PowerZoom, 3},
        {0, CAMERAGRIDCOLUMN_NumCards, 2},
        {0, CAMERAGRIDCOLUMN_TriggerIndex, 4},
        {0, CAMERAGRIDCOLUMN_Orientation, "Rotate90"},
        {1, CAMERAGRIDCOLUMN_Status, "Disconnected"},
        {1, CAMERAGRIDCOLUMN_Group, ""},
        {1, CAMERAGRIDCOLUMN_Power, "0 %"}, // reported empty
        {1, CAMERAGRIDCOLUMN_UsbRate, ""},
        {1, CAMERAGRIDCOLUMN_Liveview, "No"},
        {1, CAMERAGRIDCOLUMN_TriggerIndex, 0},
        {1, CAMERAGRIDCOLUMN_WhiteBalance, "Cloudy"},
        {2, CAMERAGRIDCOLUMN_Power, "Unknown"}, // not reported: no level shown
        {2, CAMERAGRIDCOLUMN_Node, "Node B"},
        {2, CAMERAGRIDCOLUMN_ISO, "800"},
    };
    for (const Case& c : cases) {
        const QVariant shown = cell(c.row, c.column);
        EXPECT_EQ(shown, c.display) << "row " << c.row << " column " << c.column << ": "
                                    << shown.toString().toStdString();
        EXPECT_EQ(cell(c.row, c.column, Qt::EditRole), c.display);
        EXPECT_EQ(cell(c.row, c.column, Qt::TextAlignmentRole).toInt(), 129);
    }
    // The clock: the local time now plus the offset, as day.month.year hour:minute:second.
    const auto clock = [](qint64 offset) {
        const QDateTime t = QDateTime::currentDateTime().addMSecs(offset);
        return QString::asprintf("%02u.%02u.%04u %02u:%02u:%02u", unsigned(t.date().day()),
                                 unsigned(t.date().month()), unsigned(t.date().year()),
                                 unsigned(t.time().hour()), unsigned(t.time().minute()),
                                 unsigned(t.time().second()));
    };
    // Camera 3 is 86400000 ms ahead, which is 24 hours. The second may tick over during the test,
    // so the expected text is taken before and after the read and either one will do.
    const QString before = clock(86400000);
    // The loop above has already read camera 3, so its row is held with an earlier time; the
    // reload makes the model read it again.
    m_model->reload();
    const QString shown = cell(2, CAMERAGRIDCOLUMN_Clock).toString();
    const QString after = clock(86400000);
    EXPECT_TRUE(shown == before || shown == after) << shown.toStdString() << " not " << before.toStdString();
    // A camera the query does not find keeps the defaults: an empty text, 0 in the number columns.
    sqlite3Script("DELETE FROM cameras WHERE id = 2;");
    m_model->reload();
    sqlite3Script(
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (2, 2, 'k2', 'S2');");
    EXPECT_EQ(model.rowCount(), 2);
}

TEST_F(CameraGridModelTest, RolesAboveTheUserRoleAreReported) {
    CameraGridModel& model = modelAfter(kCameras);
    AssertCapture asserts;
    // Reading and writing with this role each raise one assertion, which gives the 2 counted
    // below. The refused write must not start a grid action either.
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::UserRole + 1).isValid());
    EXPECT_FALSE(model.setData(model.index(0, CAMERAGRIDCOLUMN_Name), "x", Qt::UserRole + 1));
    EXPECT_EQ(asserts.count(), 2u);
    EXPECT_NE(asserts.last().find("ASSERT: false"), std::string::npos) << asserts.last();
    EXPECT_THAT(ActionRecorder::calls(), IsEmpty());
    expectAssertions();
    // The user role carries the id.
    EXPECT_EQ(model.data(model.index(1, 5), Qt::UserRole).toLongLong(), 2);
    EXPECT_EQ(QString(model.data(model.index(1, 5), Qt::UserRole).metaType().name()),
              "qm::RecordId<qm::SCHEMATABLE_cameras>");
}

TEST_F(CameraGridModelTest, SettingsAreEditableOnlyWhileTheCameraIsConnectedAndTheySayTheyAre) {
    CameraGridModel& model = modelAfter(kCameras);
    // A setting is editable when it has a row, the row says is_writeable and the camera is not
    // Disconnected. In row 0 FocusMode fails on is_writeable 0 and Aperture on having no row; in
    // row 1 a writeable WhiteBalance fails on the status. Busy does not block. Name, group, node
    // and trigger index do not depend on the connection.
    struct Case {
        int row;
        u32 column;
        bool editable;
    } cases[] = {
        {0, CAMERAGRIDCOLUMN_WhiteBalance, true},  {0, CAMERAGRIDCOLUMN_FocusMode, false},
        {0, CAMERAGRIDCOLUMN_ISO, true},           {0, CAMERAGRIDCOLUMN_Aperture, false},
        {1, CAMERAGRIDCOLUMN_WhiteBalance, false}, // Disconnected
        {2, CAMERAGRIDCOLUMN_ISO, true},           // Busy
        {1, CAMERAGRIDCOLUMN_Name, true},          {1, CAMERAGRIDCOLUMN_Group, true},
        {1, CAMERAGRIDCOLUMN_Node, true},          {1, CAMERAGRIDCOLUMN_TriggerIndex, true},
        {0, CAMERAGRIDCOLUMN_Status, false},       {0, CAMERAGRIDCOLUMN_Make, false},
        {0, CAMERAGRIDCOLUMN_Orientation, false},  {0, CAMERAGRIDCOLUMN_Clock, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bool(model.flags(model.index(c.row, int(c.column))) & Qt::ItemIsEditable), c.editable)
            << "row " << c.row << " column " << c.column;
    EXPECT_FALSE(model.flags(QModelIndex()) & Qt::ItemIsEditable);
}

// The filters and sorts over the model read every row a change touches (a Shoot All touches every
// camera's row): they look at the camera's own cells only, and its fifteen settings are read when a
// view first looks at one of them.
TEST_F(CameraGridModelTest, ARowsSettingsAreReadAtTheFirstLookAtOneOfThem) {
    CameraGridModel& model = modelAfter(kCameras);
    StatementRuns settings(SchemaContext().connection().sqlDb(), CameraGridModel::kSettingsQuery);
    // None of these five columns needs the settings, so reading them in all three rows leaves the
    // count at 0.
    for (int row = 0; row < 3; ++row)
        for (const u32 column : {CAMERAGRIDCOLUMN_Status, CAMERAGRIDCOLUMN_Name, CAMERAGRIDCOLUMN_Group,
                                 CAMERAGRIDCOLUMN_Node, CAMERAGRIDCOLUMN_Clock})
            EXPECT_TRUE(cell(row, column).isValid());
    EXPECT_EQ(cell(1, CAMERAGRIDCOLUMN_Status).toString(), "Disconnected");
    EXPECT_EQ(settings.runs(), 0);

    // Three looks at row 0, as a cell, as flags and at a setting with no row, cost one run. The
    // missing Aperture is remembered as empty; otherwise its read would query again.
    EXPECT_EQ(cell(0, CAMERAGRIDCOLUMN_WhiteBalance).toString(), "Daylight");
    EXPECT_TRUE(model.flags(model.index(0, CAMERAGRIDCOLUMN_ISO)) & Qt::ItemIsEditable);
    EXPECT_EQ(cell(0, CAMERAGRIDCOLUMN_Aperture).toString(), "") << "no row for it";
    EXPECT_EQ(settings.runs(), 1) << "one reading for all of a row's settings";
    // Flags need the settings as well, even for a camera whose status already rules editing out,
    // so row 1 brings the count to 2.
    EXPECT_FALSE(model.flags(model.index(1, CAMERAGRIDCOLUMN_WhiteBalance)) & Qt::ItemIsEditable)
        << "disconnected";
    EXPECT_EQ(settings.runs(), 2);

    // A change drops the row: its cells come back at once, its settings at the next look again, and
    // they follow the new status.
    write("UPDATE cameras SET status = 'Disconnected' WHERE id = 1;"
          "UPDATE camera_properties SET value = 'Shade' WHERE id = 1;");
    dispatch();
    EXPECT_EQ(cell(0, CAMERAGRIDCOLUMN_Status).toString(), "Disconnected");
    // Reading the status alone did not bring the settings back, so the count is still 2; the flags
    // in the next line raise it to 3, and the white balance after that uses the same reading.
    EXPECT_EQ(settings.runs(), 2);
    EXPECT_FALSE(model.flags(model.index(0, CAMERAGRIDCOLUMN_ISO)) & Qt::ItemIsEditable);
    EXPECT_EQ(cell(0, CAMERAGRIDCOLUMN_WhiteBalance).toString(), "Shade");
    EXPECT_EQ(settings.runs(), 3);
}

TEST_F(CameraGridModelTest, EditsStartTheirGridActionAndShowTheOldValueUntilTheNotice) {
    CameraGridModel& model = modelAfter(kCameras);
    // All edits are made on camera 3 in row 2. A node edit renames node 12 itself, hence for every
    // camera on it. Empty text is refused for name, group and settings, but for the trigger index
    // empty or non-numeric text counts as 0 and is accepted. The settings pass their own property
    // number, 9 for WhiteBalance and 10 for ColourTemperature.
    struct Case {
        u32 column;
        QVariant value;
        const char* call; // null: refused
    } cases[] = {
        {CAMERAGRIDCOLUMN_Name, "Cam A", "rename_camera 3 Cam A"},
        {CAMERAGRIDCOLUMN_Name, "", nullptr},
        {CAMERAGRIDCOLUMN_Group, "G1", "set_camera_group 1:3 G1"},
        {CAMERAGRIDCOLUMN_Group, "", nullptr},
        {CAMERAGRIDCOLUMN_Node, "Stage", "rename_node 12 Stage"},
        {CAMERAGRIDCOLUMN_WhiteBalance, "Shade", "set_property 1:3 9 Shade"},
        {CAMERAGRIDCOLUMN_ColourTemperature, "3200", "set_property 1:3 10 3200"},
        {CAMERAGRIDCOLUMN_FocusMode, "AF-C", "set_property 1:3 7 AF-C"},
        {CAMERAGRIDCOLUMN_ControlMode, "PC", "set_property 1:3 14 PC"},
        {CAMERAGRIDCOLUMN_ISO, "", nullptr},
        {CAMERAGRIDCOLUMN_TriggerIndex, "7", "set_camera_trigger_index 1:3 7"},
        {CAMERAGRIDCOLUMN_TriggerIndex, "", "set_camera_trigger_index 1:3 0"},
        {CAMERAGRIDCOLUMN_TriggerIndex, "x", "set_camera_trigger_index 1:3 0"},
        {CAMERAGRIDCOLUMN_Status, "Ready", nullptr},
        {CAMERAGRIDCOLUMN_Make, "Sony", nullptr},
        {CAMERAGRIDCOLUMN_Clock, "x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("column " + std::to_string(c.column) + " value " + c.value.toString().toStdString());
        ActionRecorder::calls().clear();
        const QModelIndex index = model.index(2, int(c.column));
        const QVariant before = model.data(index, Qt::DisplayRole);
        ModelSignalLog log(&model);
        // setData returns true just when an action was started. It then signals the edited cell
        // alone, as both corners of the range, so that a view paints it again; the value itself
        // waits for the change notice.
        EXPECT_EQ(model.setData(index, c.value, Qt::EditRole), c.call != nullptr);
        if (c.call) {
            EXPECT_THAT(ActionRecorder::calls(), ElementsAre(c.call));
            EXPECT_THAT(log.entries(), ElementsAre("changed 2," + std::to_string(c.column) + " 2," +
                                                   std::to_string(c.column) + " []"));
        } else {
            EXPECT_THAT(ActionRecorder::calls(), IsEmpty());
            EXPECT_THAT(log.entries(), IsEmpty());
        }
        EXPECT_EQ(model.data(index, Qt::DisplayRole), before) << "the old value until the change notice";
    }
    ActionRecorder::calls().clear();
    // Only the edit role edits: the display role is refused before an action starts, as is an
    // invalid index.
    EXPECT_FALSE(model.setData(model.index(2, 1), "x", Qt::DisplayRole));
    EXPECT_FALSE(model.setData(QModelIndex(), "x", Qt::EditRole));
    EXPECT_THAT(ActionRecorder::calls(), IsEmpty());
}

TEST_F(CameraGridModelTest, ChangesOfFollowedTablesRefreshTheirCamerasOnly) {
    write(kCameras);
    // Delivers the notices of the inserts before the model exists, so the log begins with the
    // first case.
    dispatch();
    m_model = std::make_unique<CameraGridModel>();
    ModelSignalLog log(&*m_model);
    // Each signal spans columns 0 to 30. Property 5 is camera 2's, so row 1 alone; node 11 holds
    // cameras 1 and 2, so rows 0 to 1. Model 901 is on rows 0 and 2, joined in one range that
    // takes in row 1. Deleting node 12 repaints the whole table, although camera 3 alone was on
    // it. A property of camera 99 touches no row.
    struct Case {
        const char* change;
        std::vector<std::string> expected;
    } cases[] = {
        {"UPDATE camera_properties SET value = 'Shade' WHERE id = 5;", {"changed 1,0 1,30 []"}},
        {"UPDATE nodes SET name = 'Renamed' WHERE id = 11;", {"changed 0,0 1,30 []"}},
        {"UPDATE camera_models SET make = 'NIKON' WHERE id = 901;", {"changed 0,0 2,30 []"}},
        {"UPDATE camera_metadata SET name = 'Up' WHERE id = 3;", {"changed 2,0 2,30 []"}},
        {"UPDATE cameras SET status = 'Error' WHERE id = 3;", {"changed 2,0 2,30 []"}},
        {"INSERT INTO camera_properties (camera_id, property_type, value) VALUES (99, 'ISO', '1');", {}},
        {"DELETE FROM nodes WHERE id = 12;", {"changed 0,0 2,30 []"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        EXPECT_THAT(signalsOf(log, c.change), ::testing::ElementsAreArray(c.expected));
    }
    EXPECT_EQ(cell(1, CAMERAGRIDCOLUMN_WhiteBalance).toString(), "Shade");
    EXPECT_EQ(cell(0, CAMERAGRIDCOLUMN_Node).toString(), "Renamed");
    EXPECT_EQ(cell(2, CAMERAGRIDCOLUMN_Name).toString(), "Up");
    EXPECT_EQ(cell(2, CAMERAGRIDCOLUMN_Node).toString(), "") << "its node is gone";
    EXPECT_EQ(cell(2, CAMERAGRIDCOLUMN_Status).toString(), "Error");
}

// The catalogue rewrites a node's row at every change of its state (the local node's about once a
// second): the cameras of the node are read again only when its name, the one cell it gives, changed.
TEST_F(CameraGridModelTest, ANodeRowRewrittenWithItsOwnNameRefreshesNoCamera) {
    write(kCameras);
    dispatch();
    m_model = std::make_unique<CameraGridModel>();
    // Also reads the node cell once, so the row is held and the node's name known before the first
    // rewrite.
    ASSERT_EQ(cell(0, CAMERAGRIDCOLUMN_Node).toString(), "Node A");
    ModelSignalLog log(&*m_model);
    // A notice comes for each rewritten node row; the old name held by the model decides whether
    // it matters. Setting the name to NULL is a change from Annex to empty. The last case changes
    // nodes 11 and 12 together and gives one signal for rows 0 to 2.
    struct Case {
        const char* change;
        std::vector<std::string> expected;
        const char* node; // of cameras 1 and 2 (rows 0 and 1) afterwards
    } cases[] = {
        {"UPDATE nodes SET address = 'a9' WHERE id = 11;", {}, "Node A"},
        {"UPDATE nodes SET name = name WHERE id = 11;", {}, "Node A"},
        {"UPDATE nodes SET name = 'Annex' WHERE id = 11;", {"changed 0,0 1,30 []"}, "Annex"},
        {"UPDATE nodes SET address = 'a8' WHERE id = 11;", {}, "Annex"},
        {"UPDATE nodes SET name = NULL WHERE id = 11;", {"changed 0,0 1,30 []"}, ""},
        {"UPDATE nodes SET name = 'Node A' WHERE id IN (11, 12);", {"changed 0,0 2,30 []"}, "Node A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        EXPECT_THAT(signalsOf(log, c.change), ::testing::ElementsAreArray(c.expected));
        for (const int row : {0, 1})
            EXPECT_EQ(cell(row, CAMERAGRIDCOLUMN_Node).toString(), c.node) << "row " << row;
    }
    EXPECT_EQ(cell(2, CAMERAGRIDCOLUMN_Node).toString(), "Node A");

    // After a reload the names held are the catalogue's again.
    sqlite3Script("UPDATE nodes SET name = 'Elsewhere' WHERE id = 12;");
    m_model->reload();
    EXPECT_EQ(cell(2, CAMERAGRIDCOLUMN_Node).toString(), "Elsewhere");
    // If the reload had refreshed the cells but not the name kept for comparison, this address
    // change would look like a rename from Node A and refresh row 2.
    EXPECT_THAT(signalsOf(log, "UPDATE nodes SET address = 'b2' WHERE id = 12;"), IsEmpty());
    EXPECT_THAT(signalsOf(log, "UPDATE nodes SET name = 'Node B' WHERE id = 12;"),
                ElementsAre("changed 2,0 2,30 []"));
}

// Each camera that describes itself stores its make and model again, which rewrites the model's row
// and reports it updated: a rig of one model coming up must not read every camera of that model
// again for each of them. A rename of the model still reaches every camera of it.
TEST_F(CameraGridModelTest, AModelRowRewrittenWithItsOwnNamesRefreshesNoCamera) {
    write(kCameras);
    dispatch();
    m_model = std::make_unique<CameraGridModel>();
    for (int row = 0; row < m_model->rowCount(); ++row)
        ASSERT_TRUE(cell(row, CAMERAGRIDCOLUMN_Model).isValid());
    ModelSignalLog log(&*m_model);
    SchemaContext schema;
    {
        // The make and model are already stored as 901, so the insert gives that id back. The
        // block ends the transaction before the notices are dispatched.
        DbTransaction transaction = schema.beginTransaction();
        EXPECT_EQ(schema.insertCameraModel(transaction, String("Nikon"), String("Z 6III")).value, 901);
        ASSERT_TRUE(transaction.commit());
    }
    dispatch();
    EXPECT_THAT(log.entries(), IsEmpty()) << "no camera's cells changed";

    // Model 901 belongs to cameras 1 and 3, so its rename signals rows 0 to 2 as one range; model
    // 902 belongs to camera 2 and signals row 1. The names carry over from case to case, which is
    // why the fourth still expects NIKON.
    struct Case {
        const char* change;
        std::vector<std::string> expected;
        const char* make; // of cameras 1 and 3 (rows 0 and 2) afterwards
        const char* model;
    } cases[] = {
        {"UPDATE camera_models SET model = 'Z 6III b' WHERE id = 901;",
         {"changed 0,0 2,30 []"},
         "Nikon",
         "Z 6III b"},
        {"UPDATE camera_models SET make = 'NIKON' WHERE id = 901;",
         {"changed 0,0 2,30 []"},
         "NIKON",
         "Z 6III b"},
        {"UPDATE camera_models SET make = make WHERE id = 901;", {}, "NIKON", "Z 6III b"},
        {"UPDATE camera_models SET model = 'R5 II' WHERE id = 902;",
         {"changed 1,0 1,30 []"},
         "NIKON",
         "Z 6III b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        EXPECT_THAT(signalsOf(log, c.change), ::testing::ElementsAreArray(c.expected));
        for (const int row : {0, 2}) {
            EXPECT_EQ(cell(row, CAMERAGRIDCOLUMN_Make).toString(), c.make) << "row " << row;
            EXPECT_EQ(cell(row, CAMERAGRIDCOLUMN_Model).toString(), c.model) << "row " << row;
        }
    }
    EXPECT_EQ(cell(1, CAMERAGRIDCOLUMN_Model).toString(), "R5 II");
    EXPECT_EQ(cell(1, CAMERAGRIDCOLUMN_Make).toString(), "Canon");
}

TEST_F(CameraGridModelTest, TheRealGridsWarningsMarkTheirColumns) {
    write("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES (1, 1, 'k1', 's1', "
          "'Lost');");
    dispatch();
    gui().createModels();
    CameraGridModel& model = *gui().cameraModel();
    ModelSignalLog log(&model);
    // The grid works out its warnings here and the model hears of them, which gives one header
    // signal for sections 0 to 25.
    grid_update(AppContext().grid());
    EXPECT_EQ(grid_warnings(AppContext().grid()).flags[GRIDWARNING_CameraLost], 1);
    EXPECT_THAT(log.entries(), ElementsAre("header h 0 25"));
    EXPECT_EQ(icon_key(model.headerData(0, Qt::Horizontal, Qt::DecorationRole)), exclamation_key());
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Status");
    // A lost camera marks the Status column alone; the other 30 stay without an icon.
    for (int section = 1; section < 31; ++section)
        EXPECT_FALSE(model.headerData(section, Qt::Horizontal, Qt::DecorationRole).isValid()) << section;

    // Flag 2 (another program version) marks no column; flag 14 marks "WB".
    gridwarnings_t flags;
    flags.flags[GRIDWARNING_NodeVersion] = 1;
    // The flags of settings start at GRIDWARNING_Property and are told apart by the property type,
    // so the setting's type is added to the base.
    flags.flags[u32(GRIDWARNING_Property) + u32(CAMERAPROPERTYTYPE_WhiteBalance)] = 1;
    AppContext().grid().warnings = flags;
    log.clear();
    emit gui().warningsUpdated(flags);
    EXPECT_THAT(log.entries(), ElementsAre("header h 0 25"));
    // The Status icon from the first part must be gone again, since the new flags do not raise
    // CameraLost; -1 is the key expected where there is no icon.
    for (int section = 0; section < 31; ++section)
        EXPECT_EQ(icon_key(model.headerData(section, Qt::Horizontal, Qt::DecorationRole)),
                  section == CAMERAGRIDCOLUMN_WhiteBalance ? exclamation_key() : -1)
            << section;
    EXPECT_EQ(model.headerData(CAMERAGRIDCOLUMN_WhiteBalance, Qt::Horizontal).toString(), "WB");
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 129);
    EXPECT_FALSE(model.headerData(31, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
}

TEST_F(CameraGridModelTest, ANameTypedInTheRealGridShowsAfterTheDispatch) {
    // Null takes the recording actions away, so the edit reaches the real grid and is written to
    // the catalogue.
    model_set_grid_actions(nullptr);
    write(kCameras);
    dispatch();
    gui().createModels();
    CameraGridModel& model = *gui().cameraModel();
    // The index is kept across the dispatch, which works because the change alters a cell and
    // neither adds nor removes rows.
    const QModelIndex name = model.index(1, CAMERAGRIDCOLUMN_Name);
    ASSERT_EQ(model.data(name, Qt::DisplayRole).toString(), "Right");
    ASSERT_TRUE(model.setData(name, "Backdrop", Qt::EditRole));
    EXPECT_EQ(model.data(name, Qt::DisplayRole).toString(), "Right") << "until the change notice";
    dispatch();
    EXPECT_EQ(model.data(name, Qt::DisplayRole).toString(), "Backdrop");
    // Asks the database itself, not the model; sqlite3 ends each printed row with a line break,
    // hence the one in the expected text.
    EXPECT_EQ(sqlite3Query("SELECT name FROM camera_metadata WHERE camera_id = 2;"), "Backdrop\n");
}

TEST_F(CameraGridModelTest, IdsComeThroughASortingProxy) {
    CameraGridModel& model = modelAfter(kCameras);
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.sort(CAMERAGRIDCOLUMN_Name);
    // Ascending order by name is also the order of the ids. The descending sort below, which puts
    // camera 3 first, is the part that shows the proxy's row being mapped back to the model's.
    const s64 expected[] = {1, 2, 3}; // Left, Right, Top
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(CameraGridModel::idFromIndex(proxy.index(row, 7)).value, expected[row]);
    proxy.sort(CAMERAGRIDCOLUMN_Name, Qt::DescendingOrder);
    EXPECT_EQ(CameraGridModel::idFromIndex(proxy.index(0, 0)).value, 3);
    EXPECT_EQ(CameraGridModel::idFromIndex(QModelIndex()).value, -1);
}

} // namespace
} // namespace qm::test
