// The barcode table model: its cells from rows another process wrote, the refresh of the barcodes of
// a renamed camera (through the real grid) and of a deleted photo, the roles it does not answer, and
// the id of any index through a proxy.

#include "qm/app/gui/model/model_barcodegrid.h"

#include "model_fixture.h"
#include "model_rows.h"
#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_gridactions.h"
#include "qm/grid/grid.h"
#include "support/core_fixture.h"
#include "support/gui/model_signals.h"

#include <QSortFilterProxyModel>

#include <gmock/gmock.h>

#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Barcodes 1 and 4 of photos of camera 2, barcodes 2 and 3 of camera 1 (3 read from live view, no
// photo), barcode 5 of camera 3, which has no metadata row.
const char* const kBarcodes =
    "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'Node A');"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
    " (1, 1, 'k1', 'S1', 11, 'Ready'), (2, 1, 'k2', 'S2', 11, 'Ready'), (3, 1, 'k3', 'S3', 11, 'Ready');"
    "INSERT INTO camera_metadata (id, camera_id, name) VALUES (21, 1, 'Left'), (22, 2, 'Right');"
    "INSERT INTO photos (id, uuid, camera_id, node_id, name) VALUES (31, 'p31', 2, 11, 'IMG_0031.JPG'),"
    " (32, 'p32', 1, 11, 'IMG_0032.JPG'), (33, 'p33', 3, 11, 'IMG_0033.JPG');"
    "INSERT INTO barcodes (id, uuid, is_hidden, format, display_text, date_added, origin, photo_id, "
    "camera_id) VALUES"
    " (1, 'b1', 0, 'QRCode', 'SKU-1', '2026-12-01 10:00:00', 'PHOTO', 31, 2),"
    " (2, 'b2', 1, 'EAN-13', '4006381333931', '2026-12-01 10:01:00', 'PHOTO', 32, 1),"
    " (3, 'b3', 0, 'QRCode', 'LIVE', '2026-12-01 10:02:00', 'LIVEVIEW', NULL, 1),"
    " (4, 'b4', 0, NULL, NULL, NULL, 'APP', 31, 2),"
    " (5, 'b5', 0, 'Code128', 'X5', '2026-12-01 10:04:00', 'PHOTO', 33, 3);";

using BarcodeGridModelTest = TableModelTest<BarcodeGridModel>;

TEST_F(BarcodeGridModelTest, CellsShowTheBarcodeItsPhotoAndItsCamerasName) {
    BarcodeGridModel& model = modelAfter(kBarcodes);
    ASSERT_EQ(model.rowCount(), 5);
    ASSERT_EQ(model.columnCount(), 7);
    // row_of gives -1 for an id that is not in the model, so this checks that all five barcodes
    // are there in whatever order; the cases below then go by id, not by row.
    for (s64 id = 1; id <= 5; ++id)
        EXPECT_NE(row_of(model, id), -1) << id;
    struct Case {
        s64 id;
        u32 column;
        QVariant display;
    } cases[] = {
        {1, BARCODEGRIDCOLUMN_Origin, "PHOTO"},
        {1, BARCODEGRIDCOLUMN_Photo, "IMG_0031.JPG"},
        {1, BARCODEGRIDCOLUMN_Camera, "Right"},
        {1, BARCODEGRIDCOLUMN_Added, "2026-12-01 10:00:00"},
        {1, BARCODEGRIDCOLUMN_Format, "QRCode"},
        {1, BARCODEGRIDCOLUMN_Info, "SKU-1"},
        {1, BARCODEGRIDCOLUMN_Hidden, false},
        {2, BARCODEGRIDCOLUMN_Camera, "Left"},
        {2, BARCODEGRIDCOLUMN_Hidden, true},
        // Read from live view: no photo.
        {3, BARCODEGRIDCOLUMN_Origin, "LIVEVIEW"},
        {3, BARCODEGRIDCOLUMN_Photo, ""},
        {3, BARCODEGRIDCOLUMN_Camera, "Left"},
        // NULL texts read as empty texts.
        {4, BARCODEGRIDCOLUMN_Origin, "APP"},
        {4, BARCODEGRIDCOLUMN_Format, ""},
        {4, BARCODEGRIDCOLUMN_Info, ""},
        {4, BARCODEGRIDCOLUMN_Added, ""},
        // A camera without a metadata row.
        {5, BARCODEGRIDCOLUMN_Camera, ""},
        {5, BARCODEGRIDCOLUMN_Photo, "IMG_0033.JPG"},
    };
    for (const Case& c : cases) {
        // The value is compared first and its type on its own, because QVariant compares a bool
        // equal to a number of the same value.
        const QVariant shown = cell(c.id, c.column);
        EXPECT_EQ(shown, c.display) << "barcode " << c.id << " column " << c.column << ": "
                                    << shown.toString().toStdString();
        // Hidden is a boolean, every other cell a text.
        EXPECT_EQ(shown.metaType(), c.column == BARCODEGRIDCOLUMN_Hidden ? QMetaType::fromType<bool>()
                                                                         : QMetaType::fromType<QString>());
        EXPECT_EQ(cell(c.id, c.column, Qt::EditRole), c.display);
        EXPECT_EQ(cell(c.id, c.column, Qt::TextAlignmentRole).toInt(), 129);
    }
    const char* const headers[] = {"Origin", "Photo", "Camera", "Added", "Format", "Info", "Hidden"};
    for (int section = 0; section < 7; ++section) {
        EXPECT_EQ(model.headerData(section, Qt::Horizontal).toString(), headers[section]);
        EXPECT_EQ(model.headerData(section, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 129);
    }
    EXPECT_FALSE(model.headerData(7, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsEditable);
    // Even the edit role on a text cell is refused: barcodes are read-only here, matching the
    // flags above.
    EXPECT_FALSE(model.setData(model.index(0, BARCODEGRIDCOLUMN_Info), "x", Qt::EditRole));
}

TEST_F(BarcodeGridModelTest, RolesItDoesNotAnswerGiveAnInvalidValueWithoutAReport) {
    BarcodeGridModel& model = modelAfter(kBarcodes);
    // Both captures start after the model is built, so they judge the data calls alone. The camera
    // model asserts on roles above the user role; this one answers them quietly with an invalid
    // value.
    AssertCapture asserts;
    QtMessageCapture messages;
    for (const int role :
         {int(Qt::DecorationRole), int(Qt::ToolTipRole), int(Qt::UserRole) + 1, int(Qt::UserRole) + 100}) {
        EXPECT_FALSE(model.data(model.index(0, 0), role).isValid()) << role;
    }
    // Row 5 and column 7 are one past the end of the 5 rows and 7 columns.
    EXPECT_FALSE(model.data(model.index(5, 0), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(model.index(0, 7), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), Qt::UserRole).isValid());
    EXPECT_EQ(asserts.count(), 0u);
    EXPECT_THAT(messages.messages(), IsEmpty());
    const QVariant id = cell(4, BARCODEGRIDCOLUMN_Info, Qt::UserRole);
    EXPECT_EQ(id.toLongLong(), 4);
    EXPECT_EQ(BarcodeGridModel::idFromIndex(model.index(row_of(model, 4), 2)).value, 4);
    // The id variant is typed by its table, so the id of another table cannot pass for a
    // barcode's. The text compared is the full type name and changes with it.
    EXPECT_EQ(QString(id.metaType().name()), "qm::RecordId<qm::SCHEMATABLE_barcodes>");
}

TEST_F(BarcodeGridModelTest, RenamingACameraThroughTheGridRefreshesExactlyItsBarcodes) {
    // Null takes the recording actions away, so the rename below goes through the real grid and
    // changes the catalogue.
    model_set_grid_actions(nullptr);
    write(kBarcodes);
    // The inserts are dispatched before the models exist, so their notices do not end up in the
    // signal log below.
    dispatch();
    gui().createModels();
    // The fixture's own model is let go; from here the application's model is the one under test.
    m_model.reset();
    BarcodeGridModel& model = *gui().barcodeModel();
    const auto camera = [&](s64 id) {
        return model.data(model.index(row_of(model, id), BARCODEGRIDCOLUMN_Camera), Qt::DisplayRole)
            .toString();
    };
    // Reads each camera cell once so the model holds the old names; a refresh that failed to drop
    // them would then show Left instead of Gantry.
    for (s64 id = 1; id <= 5; ++id)
        camera(id);
    ModelSignalLog log(&model);
    // Camera 1's barcodes are 2 and 3.
    model_grid_actions().rename_camera(AppContext().grid(), CameraId(1), String("Gantry"));
    dispatch();
    // Barcode 3 has no photo, so it is reached through its own camera_id and not by way of a
    // photo.
    EXPECT_THAT(log.entries(), ElementsAre(changed_rows(model, {2, 3})));
    EXPECT_EQ(camera(2), "Gantry");
    EXPECT_EQ(camera(3), "Gantry");
    EXPECT_EQ(camera(1), "Right");
    EXPECT_EQ(camera(5), "");

    // A photo's new name reaches the rows of its barcodes (1 and 4).
    log.clear();
    write("UPDATE photos SET name = 'RENAMED.JPG' WHERE id = 31;");
    dispatch();
    EXPECT_THAT(log.entries(), ElementsAre(changed_rows(model, {1, 4})));
    EXPECT_EQ(model.data(model.index(row_of(model, 4), BARCODEGRIDCOLUMN_Photo), Qt::DisplayRole).toString(),
              "RENAMED.JPG");
    // A change of rows no barcode points at refreshes nothing.
    log.clear();
    // Camera 99 has no barcode, and the update matches no photo at all.
    write("INSERT INTO camera_metadata (id, camera_id, name) VALUES (23, 99, 'Top');"
          "UPDATE photos SET name = 'x' WHERE id = 999;");
    dispatch();
    EXPECT_THAT(log.entries(), IsEmpty());
}

TEST_F(BarcodeGridModelTest, ADeletedPhotoClearsTheCacheAndRepaintsEveryRow) {
    write(kBarcodes);
    dispatch();
    m_model = std::make_unique<BarcodeGridModel>();
    // Fills the cache with every row; without it the later cell reads would fetch fresh values and
    // could not show whether the cache was kept or cleared.
    readAll();
    // Written by another process: not reported, so the cached row stays as it was.
    sqlite3Script("UPDATE barcodes SET display_text = 'CHANGED' WHERE id = 5;");
    EXPECT_EQ(cell(5, BARCODEGRIDCOLUMN_Info).toString(), "X5");
    ModelSignalLog log(&*m_model);
    // Photo 32 belongs to barcode 2, yet the signal spans rows 0 to 4 and columns 0 to 6, the
    // whole table, and barcode 5 shows its unreported change. The barcodes themselves stay, so no
    // row is removed.
    write("DELETE FROM photos WHERE id = 32;");
    dispatch();
    EXPECT_THAT(log.entries(), ElementsAre("changed 0,0 4,6 []"));
    EXPECT_EQ(cell(5, BARCODEGRIDCOLUMN_Info).toString(), "CHANGED") << "the whole cache was cleared";
    EXPECT_EQ(cell(2, BARCODEGRIDCOLUMN_Photo).toString(), "") << "its photo is gone";
    // So does a deleted metadata row.
    log.clear();
    // Metadata 22 named camera 2, so barcode 1 loses the camera name Right.
    write("DELETE FROM camera_metadata WHERE id = 22;");
    dispatch();
    EXPECT_THAT(log.entries(), ElementsAre("changed 0,0 4,6 []"));
    EXPECT_EQ(cell(1, BARCODEGRIDCOLUMN_Camera).toString(), "");
}

TEST_F(BarcodeGridModelTest, IdsComeThroughASortingProxy) {
    BarcodeGridModel& model = modelAfter(kBarcodes);
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    // Sorted by this column the ids run 4, 2, 3, 1, 5, which differs from their numeric order, so
    // an id taken from the proxy's row number would come out wrong.
    proxy.sort(BARCODEGRIDCOLUMN_Info);
    // "", "4006381333931", "LIVE", "SKU-1", "X5"
    const s64 expected[] = {4, 2, 3, 1, 5};
    // Column 6 is not the sorted one: the id belongs to the row, not to the cell that is asked.
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(BarcodeGridModel::idFromIndex(proxy.index(row, 6)).value, expected[row]) << row;
    // An invalid index gives -1 instead of a record id.
    EXPECT_EQ(BarcodeGridModel::idFromIndex(QModelIndex()).value, -1);
    EXPECT_EQ(BarcodeGridModel::idFromIndex(model.index(row_of(model, 3), 0)).value, 3);
}

} // namespace
} // namespace qm::test
