// The four filter proxies, two photo proxies over the one photo model among them, under
// QAbstractItemModelTester while another connection inserts, updates and deletes rows and the
// filters change; after each batch every proxy row's id read through the source model's idFromIndex
// is the id of the source row it maps to.

#include "qm/app/gui/model/model_filteredbarcode.h"
#include "qm/app/gui/model/model_filteredcamera.h"
#include "qm/app/gui/model/model_filterednode.h"
#include "qm/app/gui/model/model_filteredphoto.h"

#include "model_fixture.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/enums.h"
#include "support/gui/model_signals.h"

#include <QAbstractItemModelTester>

#include <gmock/gmock.h>

#include <functional>
#include <memory>

namespace qm::test {
namespace {

using ::testing::IsEmpty;

// Runs filter proxies for cameras, barcodes, nodes and photos through six batches of catalogue
// writes and filter changes, comparing ids after each. The starting rows are written and
// dispatched before the models exist. Each batch then writes through the second connection,
// dispatches so that the source models take up the rows, and only then changes the filters, so its
// rows arrive under the settings left by the batch before. Settings carry over from batch to
// batch, so the order of the batches decides the closing row counts. Complaints of the model
// testers are gathered as Qt messages and checked once at the end.
const char* const kRig =
    "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'A'), (12, 'a2', 'B');"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
    " (1, 1, 'k1', 'S1', 11, 'Ready'), (2, 1, 'k2', 'S2', 12, 'Absent'), (3, 1, 'k3', 'S3', 12, 'Busy');"
    "INSERT INTO camera_metadata (id, camera_id, name, group_name) VALUES (1, 1, 'one', 'Front'),"
    " (2, 2, 'two', 'Back');"
    "INSERT INTO photos (id, uuid, camera_id, node_id, is_saved, is_hidden, rating) VALUES"
    " (1, 'p1', 1, 11, 1, 0, 3), (2, 'p2', 2, 12, 0, 1, 0), (3, 'p3', 3, 12, 1, 0, 5), (4, 'p4', 1, 11, 1, "
    "1, 4);"
    "INSERT INTO barcodes (id, uuid, origin, is_hidden, photo_id) VALUES (1, 'b1', 'PHOTO', 0, 1),"
    " (2, 'b2', 'PHOTO', 1, 2), (3, 'b3', 'APP', 0, NULL);";

// Every proxy row's id, read through the id reader, equals the id of the source row it maps to.
template <typename IdOf>
void expect_ids_map(const QSortFilterProxyModel& proxy, const SqliteModel& source, const IdOf& idOf,
                    const char* name, int batch) {
    // The two ids come by different routes: idOf reads the proxy's own index, while mapToSource
    // gives the source row whose id rowId returns. Reading the first and the last column shows
    // that the id does not depend on the column. A proxy without rows passes with nothing
    // compared.
    for (int row = 0; row < proxy.rowCount(); ++row)
        for (const int column : {0, proxy.columnCount() - 1}) {
            const QModelIndex index = proxy.index(row, column);
            EXPECT_EQ(s64(idOf(index).value), source.rowId(proxy.mapToSource(index).row()))
                << name << " row " << row << " column " << column << " after batch " << batch;
        }
}

TEST_F(ModelTest, TheModelTesterReportsNothingOnTheFiltersWhileRowsAndFiltersChange) {
    write(kRig);
    dispatch();
    // The application's models must exist before the proxies below, which take them as their
    // source on construction.
    gui().createModels();
    QtMessageCapture messages;
    FilteredCameraModel cameras;
    FilteredBarcodeModel barcodes;
    FilteredNodeModel nodes;
    FilteredPhotoModel photos;
    FilteredPhotoModel photosSorted;
    // Sorting gives the proxy an order of its own, so a proxy row number wrongly used as a source
    // row would yield another record's id. Without sorting or filtering the two numbers could
    // agree and hide that.
    photosSorted.sort(PHOTOGRIDCOLUMN_Rating, Qt::DescendingOrder);
    cameras.sort(CAMERAGRIDCOLUMN_Status);
    // Warning mode logs a failed check as a Qt warning and lets the run go on, so a failure shows
    // only in the captured messages. The vector is declared after the proxies, so the testers are
    // destroyed before the models they watch.
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
    for (QAbstractItemModel* model :
         std::initializer_list<QAbstractItemModel*>{&cameras, &barcodes, &nodes, &photos, &photosSorted})
        testers.push_back(std::make_unique<QAbstractItemModelTester>(
            model, QAbstractItemModelTester::FailureReportingMode::Warning));

    struct Batch {
        const char* sql;
        std::function<void()> filters;
    } batches[] = {
        {"INSERT INTO photos (id, uuid, camera_id, node_id, is_saved, rating) VALUES (5, 'p5', 2, 12, 1, 5),"
         " (6, 'p6', 3, 12, 0, 2);",
         [&] {
             photos.showHidden(false);
             photosSorted.setFilterRatings({4, 5});
             cameras.setStatuses({CAMERASTATUS_Ready, CAMERASTATUS_Busy});
             barcodes.showHidden(false);
             nodes.showAbsent(false);
         }},
        {"UPDATE photos SET is_hidden = 1 WHERE id = 1; UPDATE photos SET rating = 4 WHERE id = 6;"
         "UPDATE cameras SET status = 'Ready' WHERE id = 2; UPDATE barcodes SET is_hidden = 1 WHERE id = 3;",
         [&] {
             // The dispatch of this batch has already worked under the filters of batch 1: photo
             // 1, newly hidden, leaves photos, and photo 6, whose rating rises from 2 to 4, enters
             // photosSorted.
             photos.setFilterGroup("Front");
             cameras.filterGroup(true);
             cameras.setGroup("Back");
         }},
        {"UPDATE camera_metadata SET group_name = 'Front' WHERE id = 2;"
         "INSERT INTO camera_metadata (id, camera_id, name, group_name) VALUES (3, 3, 'three', 'Back');"
         "INSERT INTO barcodes (id, uuid, origin, is_hidden) VALUES (4, 'b4', 'APP', 0), (5, 'b5', 'APP', "
         "1);",
         [&] {
             photos.showOnCard(false);
             photosSorted.setFilterRatings({});
             nodes.showPrivate(true);
         }},
        {"DELETE FROM photos WHERE id IN (2, 3); UPDATE cameras SET status = 'Absent' WHERE id IN (1, 3);"
         "DELETE FROM barcodes WHERE id = 1; INSERT INTO nodes (id, address, name) VALUES (13, 'a3', 'C');",
         [&] {
             // Lifting the group and hidden filters brings rows back with no write behind it:
             // photos 1 and 4 are hidden but saved, so they pass the on-card filter that stays
             // off.
             photos.setFilterGroup("");
             photos.showHidden(true);
             cameras.filterGroup(false);
             cameras.setStatuses({});
             barcodes.showHidden(true);
         }},
        {"INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
         " (4, 1, 'k4', 'S4', 13, 'Error'); DELETE FROM cameras WHERE id = 2; DELETE FROM nodes WHERE id = "
         "11;"
         "UPDATE photos SET rating = 1;",
         [&] {
             // On and off again with no dispatch between, so the local node and node 12, which
             // have no connected camera left, enter and leave through the filter alone.
             nodes.showAbsent(true);
             nodes.showAbsent(false);
             photosSorted.setFilterBatchNum(0);
         }},
        {"DELETE FROM photos; DELETE FROM barcodes;", [&] { photos.showOnCard(true); }},
    };
    int number = 0;
    for (const Batch& batch : batches) {
        ++number;
        write(batch.sql);
        dispatch();
        batch.filters();
        expect_ids_map(cameras, *gui().cameraModel(), &CameraGridModel::idFromIndex, "cameras", number);
        expect_ids_map(barcodes, *gui().barcodeModel(), &BarcodeGridModel::idFromIndex, "barcodes", number);
        expect_ids_map(nodes, *gui().nodeModel(), &NodeGridModel::idFromIndex, "nodes", number);
        expect_ids_map(photos, *gui().photoModel(), &PhotoGridModel::idFromIndex, "photos", number);
        expect_ids_map(photosSorted, *gui().photoModel(), &PhotoGridModel::idFromIndex, "sorted photos",
                       number);
    }
    // The zeros come from the deletions and not from a filter: both proxies have shown hidden rows
    // since batch 4, and the group and on-card filters of photos are lifted too.
    EXPECT_EQ(photos.rowCount(), 0);
    EXPECT_EQ(barcodes.rowCount(), 0);
    EXPECT_EQ(nodes.rowCount(), 1) << "node 13 with its Error camera";
    EXPECT_THAT(messages.messages(), IsEmpty());
}

} // namespace
} // namespace qm::test
