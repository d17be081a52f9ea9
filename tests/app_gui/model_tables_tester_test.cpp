// The barcode, node, presets and camera-groups models, each with a sorting proxy over it, under
// QAbstractItemModelTester while another thread's writes change their rows and those they follow.

#include "model_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_presets.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_cameragroups.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/model/model_presets.h"
#include "support/core_fixture.h"
#include "support/gui/model_signals.h"

#include <QAbstractItemModelTester>
#include <QSortFilterProxyModel>

#include <gmock/gmock.h>

#include <memory>

namespace qm::test {
namespace {

using ::testing::IsEmpty;

// The rows refer to each other across tables, so that a write to one table reaches models of
// another: each barcode names a camera, and two of them a photo. Barcode 3 without a photo, camera
// 3 without a group and node 13 without a ping bring NULL values into the cells.
const char* const kTablesRig =
    "INSERT INTO nodes (id, address, name, status, ping) VALUES (11, 'a1', 'A', 'Ready', 3),"
    " (12, 'a2', 'B', 'Pending', 9), (13, 'a3', 'C', 'Disconnected', NULL);"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
    " (1, 1, 'k1', 'S1', 11, 'Ready'), (2, 1, 'k2', 'S2', 12, 'Busy'), (3, 1, 'k3', 'S3', 13, 'Absent');"
    "INSERT INTO camera_metadata (id, camera_id, name, group_name) VALUES (1, 1, 'one', 'Front'),"
    " (2, 2, 'two', 'Back'), (3, 3, 'three', NULL);"
    "INSERT INTO photos (id, uuid, camera_id, node_id, name) VALUES (1, 'p1', 1, 11, 'a'),"
    " (2, 'p2', 2, 12, 'b'), (3, 'p3', 3, 13, 'c');"
    "INSERT INTO barcodes (id, uuid, origin, format, display_text, photo_id, camera_id) VALUES"
    " (1, 'b1', 'PHOTO', 'QRCode', 'x1', 1, 1), (2, 'b2', 'PHOTO', 'QRCode', 'x2', 2, 2),"
    " (3, 'b3', 'LIVEVIEW', 'EAN-13', 'x3', NULL, 3);"
    "INSERT INTO camera_presets (id, name) VALUES (1, 'P1'), (2, 'P2');"
    "INSERT INTO camera_preset_settings (id, preset_id, setting_name, setting_value) VALUES"
    " (1, 1, 'iso', '100'), (2, 2, 'aperture', 'f/4');";

// Works on four models at once, so each batch also shows that the models it does not concern stay
// consistent.
TEST_F(ModelTest, TheModelTesterReportsNothingWhileTheirRowsChange) {
    write(kTablesRig);
    dispatch();
    gui().createModels();
    // This model belongs to the test and not to gui(). It is declared before the proxies and
    // testers, so it outlives them even if the test ends early.
    CameraPresetsModel presets;
    QtMessageCapture messages;
    std::vector<QAbstractItemModel*> models = {gui().barcodeModel(), gui().nodeModel(), &presets,
                                               gui().cameraGroupsModel()};
    // Holds the proxies and testers in the order they are made, each tester after the proxy it may
    // watch, for the removal from the back at the end.
    std::vector<std::unique_ptr<QObject>> keep;
    for (QAbstractItemModel* model : models) {
        auto* proxy = new QSortFilterProxyModel();
        proxy->setSourceModel(model);
        proxy->setDynamicSortFilter(true);
        proxy->sort(0, Qt::DescendingOrder);
        keep.emplace_back(proxy);
        keep.emplace_back(
            new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::Warning));
        keep.emplace_back(
            new QAbstractItemModelTester(proxy, QAbstractItemModelTester::FailureReportingMode::Warning));
    }
    // Some batches change a model's own table, others just the tables its cells draw on, such as
    // photo and camera names for the barcodes. They are cumulative, and the last one empties what
    // the earlier ones left.
    const char* const changes[] = {
        "INSERT INTO barcodes (id, uuid, origin, photo_id, camera_id) VALUES (4, 'b4', 'APP', 3, 3),"
        " (5, 'b5', 'PHOTO', 1, 1);",
        "UPDATE photos SET name = 'renamed' WHERE id IN (1, 2);"
        "UPDATE camera_metadata SET name = 'uno', group_name = 'Side' WHERE id = 1;",
        "INSERT INTO photos (id, uuid, camera_id, node_id) VALUES (4, 'p4', 1, 11), (5, 'p5', 2, 12);"
        "UPDATE cameras SET status = 'Error' WHERE id = 3;",
        "INSERT INTO nodes (id, address, name, status) VALUES (14, 'a4', 'D', 'Busy');"
        "UPDATE nodes SET ping = 20, name = 'AA' WHERE id = 11; DELETE FROM nodes WHERE id = 12;",
        "INSERT INTO camera_presets (id, name) VALUES (3, 'P3');"
        "INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES (3, 'iso', "
        "'800');"
        "UPDATE camera_preset_settings SET setting_value = '200' WHERE id = 1;",
        "DELETE FROM camera_preset_settings WHERE id = 2; DELETE FROM camera_presets WHERE id = 1;",
        "DELETE FROM barcodes WHERE id IN (1, 3); DELETE FROM photos WHERE id = 3;",
        "DELETE FROM cameras WHERE id = 2; DELETE FROM camera_metadata WHERE id = 2;",
        "DELETE FROM barcodes; DELETE FROM camera_metadata; DELETE FROM nodes WHERE id > 1; DELETE FROM "
        "camera_presets;",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        // Every cell read before the change, so the caches and the proxies hold rows.
        for (QAbstractItemModel* model : models)
            for (int row = 0; row < model->rowCount(); ++row)
                for (int column = 0; column < model->columnCount(); ++column)
                    model->data(model->index(row, column), Qt::DisplayRole);
        // All statements of a batch reach the models in one dispatch, so inserts, updates and
        // deletes of several tables are handled together.
        write(change);
        dispatch();
        // The groups list reads the names when the tick that brought the rows ends.
        emit gui().tickEnd();
        // Checked after tickEnd(), so that warnings from the groups list's own update count for
        // this batch too.
        EXPECT_THAT(messages.messages(), IsEmpty());
    }
    // The last batch spares the node with id 1, hence one row there. The groups have no table of
    // their own in these writes; their list empties because the camera metadata is gone.
    for (QAbstractItemModel* model : models)
        EXPECT_EQ(model->rowCount(), model == gui().nodeModel() ? 1 : 0) << "the local node stays";
    EXPECT_THAT(messages.messages(), IsEmpty());
    while (!keep.empty())
        keep.pop_back();
}

// Records the order in which the models die through their destroyed signals, and checks that
// creating them twice changes nothing and that the getters return null afterwards.
TEST_F(ModelTest, TheSharedModelsAreDeletedInTheReverseOrderOfTheirCreation) {
    gui().createModels();
    // Listed in the order of creation, which the expected deletions below reverse. The names array
    // runs parallel to it, so a change to one needs the same change in the other.
    std::vector<QObject*> models = {gui().barcodeModel(), gui().cameraModel(), gui().nodeModel(),
                                    gui().photoModel(), gui().cameraGroupsModel()};
    std::vector<std::string> deleted;
    const char* const names[] = {"barcodes", "cameras", "nodes", "photos", "groups"};
    for (size_t k = 0; k < models.size(); ++k) {
        ASSERT_NE(models[k], nullptr) << names[k];
        // A parent would delete the models along with itself, in an order of its own; without one,
        // deleteModels() decides it.
        EXPECT_EQ(models[k]->parent(), nullptr) << names[k];
        // The name is captured by value because k moves on, while the list is captured by
        // reference and has to outlive the models, as the entries are added during their
        // destruction.
        QObject::connect(models[k], &QObject::destroyed,
                         [&deleted, name = names[k]] { deleted.push_back(name); });
    }
    // Had this call replaced a model, the old one's name would also appear in the list of
    // deletions, before "groups".
    gui().createModels();
    EXPECT_EQ(gui().nodeModel(), models[2]) << "a second creation keeps the models";
    EXPECT_EQ(gui().cameraGroupsModel(), models[4]);
    gui().deleteModels();
    EXPECT_THAT(deleted, ::testing::ElementsAre("groups", "photos", "nodes", "cameras", "barcodes"));
    // The getters must not hand out pointers to deleted models.
    EXPECT_EQ(gui().barcodeModel(), nullptr);
    EXPECT_EQ(gui().nodeModel(), nullptr);
    EXPECT_EQ(gui().cameraGroupsModel(), nullptr);
}

} // namespace
} // namespace qm::test
