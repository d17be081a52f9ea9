// The camera and barcode filters over the application's shared models: statuses (a text naming no
// status included), group and node matched exactly, the node name kept while its test is off, and
// hidden barcodes following the second connection's writes.

#include "qm/app/gui/model/model_filteredbarcode.h"
#include "qm/app/gui/model/model_filteredcamera.h"

#include "model_fixture.h"
#include "proxy_ids.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/core/enums.h"

#include <functional>

namespace qm::test {
namespace {

// Cameras: 1 Ready in A on N1, 2 Busy in a on N2, 3 Error without group (NULL) on N1, 4 a status
// text naming none with group "" on N2, 5 Disconnected in A on N1, 6 "busy" (lower case) without
// metadata and without node.
const char* const kFilteredCameras =
    "PRAGMA ignore_check_constraints = 1;"
    "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'N1'), (12, 'a2', 'N2');"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
    " (1, 1, 'k1', 'S1', 11, 'Ready'), (2, 1, 'k2', 'S2', 12, 'Busy'), (3, 1, 'k3', 'S3', 11, 'Error'),"
    " (4, 1, 'k4', 'S4', 12, 'Sleeping'), (5, 1, 'k5', 'S5', 11, 'Disconnected'),"
    " (6, 1, 'k6', 'S6', NULL, 'busy');"
    "INSERT INTO camera_metadata (id, camera_id, name, group_name) VALUES (1, 1, 'c1', 'A'),"
    " (2, 2, 'c2', 'a'), (3, 3, 'c3', NULL), (4, 4, 'c4', ''), (5, 5, 'c5', 'A');";

// Turns the filter's rows into camera ids through the source model's idFromIndex, so the tests
// below compare which cameras show, not row positions that shift with each filter change.
std::vector<s64> cameras(const FilteredCameraModel& proxy) {
    return shown_ids(proxy, [](const QModelIndex& index) { return CameraGridModel::idFromIndex(index); });
}

// Every step works on the settings left by the steps before it, so inserting, removing or moving a
// row in the table can change what the later rows should list.
TEST_F(ModelTest, CameraFilterStepsShowTheCamerasOfTheirStatusesGroupAndNode) {
    sqlite3Script(kFilteredCameras);
    gui().createModels();
    // Camera 6 has neither node nor metadata and must still be a row of the source. If it were
    // missing there, the lists below would fail for a reason that has nothing to do with the
    // filter.
    ASSERT_EQ(gui().cameraModel()->rowCount(), 6);
    // No source is passed in: the filter attaches itself to the application's shared camera model,
    // which is why createModels() runs first.
    FilteredCameraModel proxy;
    ASSERT_EQ(proxy.sourceModel(), gui().cameraModel());
    // One proxy through the steps in order: each row changes one setting and lists what shows.
    struct Step {
        // Printed when the step's list differs, since one EXPECT in the loop serves the whole
        // table.
        const char* what;
        // Applied to the shared proxy; settings it does not touch keep their values from earlier
        // steps.
        std::function<void(FilteredCameraModel&)> change;
        // Ids of the cameras that pass all tests switched on at this point, not only the one just
        // changed.
        std::vector<s64> shown;
    } steps[] = {
        {"new", [](FilteredCameraModel&) {}, {1, 2, 3, 4, 5, 6}},
        {"empty status set", [](FilteredCameraModel& p) { p.setStatuses({}); }, {1, 2, 3, 4, 5, 6}},
        {"Ready and Busy (case ignored)",
         [](FilteredCameraModel& p) {
             // Camera 1 matches as 'Ready', camera 2 as 'Busy' and camera 6 as 'busy'; 3, 4 and 5
             // drop out.
             p.setStatuses({CAMERASTATUS_Ready, CAMERASTATUS_Busy});
         },
         {1, 2, 6}},
        {"a text naming no status is 6",
         [](FilteredCameraModel& p) { p.setStatuses({CAMERASTATUS_Count}); },
         {4}},
        {"statuses cleared", [](FilteredCameraModel& p) { p.setStatuses({}); }, {1, 2, 3, 4, 5, 6}},
        {"group on with the empty name: ungrouped only",
         [](FilteredCameraModel& p) { p.filterGroup(true); },
         {3, 4, 6}},
        {"group A does not match a", [](FilteredCameraModel& p) { p.setGroup("A"); }, {1, 5}},
        {"group a", [](FilteredCameraModel& p) { p.setGroup("a"); }, {2}},
        {"group with a space is not trimmed", [](FilteredCameraModel& p) { p.setGroup("a "); }, {}},
        {"group off", [](FilteredCameraModel& p) { p.filterGroup(false); }, {1, 2, 3, 4, 5, 6}},
        {"node name alone does nothing", [](FilteredCameraModel& p) { p.setNode("N1"); }, {1, 2, 3, 4, 5, 6}},
        {"node on", [](FilteredCameraModel& p) { p.filterNode(true); }, {1, 3, 5}},
        {"node off keeps the name", [](FilteredCameraModel& p) { p.filterNode(false); }, {1, 2, 3, 4, 5, 6}},
        {"node on again filters by it", [](FilteredCameraModel& p) { p.filterNode(true); }, {1, 3, 5}},
        {"node n1 does not match N1", [](FilteredCameraModel& p) { p.setNode("n1"); }, {}},
        {"all three tests",
         [](FilteredCameraModel& p) {
             // The node test is still on from an earlier step, so replacing the name "n1" is
             // enough. The group test was switched off and needs filterGroup(true) again.
             p.setNode("N1");
             p.setGroup("A");
             p.filterGroup(true);
             // The tests combine with AND: N1 leaves 1, 3 and 5, group A narrows that to 1 and 5,
             // and Ready drops 5, which is 'Disconnected'.
             p.setStatuses({CAMERASTATUS_Ready});
         },
         {1}},
    };
    // A mismatch does not stop the loop, so the remaining steps still run with the settings they
    // rely on.
    for (const Step& step : steps) {
        step.change(proxy);
        EXPECT_EQ(ids_text(cameras(proxy)), ids_text(step.shown)) << step.what;
    }
}

TEST_F(ModelTest, CameraFilterFollowsAStatusChangedByAnotherConnection) {
    sqlite3Script(kFilteredCameras);
    gui().createModels();
    FilteredCameraModel proxy;
    proxy.setStatuses({CAMERASTATUS_Ready});
    ASSERT_EQ(ids_text(cameras(proxy)), "{1}");
    // One camera enters and one leaves, so the number of rows stays at one; only comparing ids
    // shows that the filter followed both updates.
    write(
        "UPDATE cameras SET status = 'Ready' WHERE id = 3; UPDATE cameras SET status = 'Lost' WHERE id = 1;");
    EXPECT_EQ(ids_text(cameras(proxy)), "{1}") << "nothing changes before the dispatch";
    dispatch();
    EXPECT_EQ(ids_text(cameras(proxy)), "{3}");
}

// Barcodes: 1 shown, 2 hidden, 3 shown.
const char* const kFilteredBarcodes =
    "INSERT INTO barcodes (id, uuid, origin, display_text, is_hidden) VALUES (1, 'b1', 'APP', 'x1', 0),"
    " (2, 'b2', 'APP', 'x2', 1), (3, 'b3', 'LIVEVIEW', 'x3', 0);";

// The barcode counterpart of cameras(), with ids taken through BarcodeGridModel.
std::vector<s64> barcodes(const FilteredBarcodeModel& proxy) {
    return shown_ids(proxy, [](const QModelIndex& index) { return BarcodeGridModel::idFromIndex(index); });
}

TEST_F(ModelTest, BarcodeFilterHidesHiddenBarcodesOnlyWhenAskedAndFollowsTheCatalogue) {
    sqlite3Script(kFilteredBarcodes);
    gui().createModels();
    FilteredBarcodeModel proxy;
    ASSERT_EQ(proxy.sourceModel(), gui().barcodeModel());
    EXPECT_EQ(ids_text(barcodes(proxy)), "{1, 2, 3}") << "a new filter shows every barcode";
    proxy.showHidden(false);
    EXPECT_EQ(ids_text(barcodes(proxy)), "{1, 3}");
    proxy.showHidden(true);
    EXPECT_EQ(ids_text(barcodes(proxy)), "{1, 2, 3}");
    // Hiding is switched on before the writes, so the changes below must be filtered as they
    // arrive, with no further call on the proxy.
    proxy.showHidden(false);
    // Barcode 2 is already hidden, so hiding 3 as well leaves only 1.
    write("UPDATE barcodes SET is_hidden = 1 WHERE id = 3;");
    dispatch();
    EXPECT_EQ(ids_text(barcodes(proxy)), "{1}") << "a barcode hidden by another connection leaves";
    // A single dispatch brings an update and two inserts: 2 comes back, 4 arrives hidden and must
    // not appear, 5 arrives visible, and 3 stays out from the previous write.
    write("UPDATE barcodes SET is_hidden = 0 WHERE id = 2;"
          "INSERT INTO barcodes (id, uuid, origin, is_hidden) VALUES (4, 'b4', 'APP', 1), (5, 'b5', 'APP', "
          "0);");
    dispatch();
    EXPECT_EQ(ids_text(barcodes(proxy)), "{1, 2, 5}");
}

} // namespace
} // namespace qm::test
