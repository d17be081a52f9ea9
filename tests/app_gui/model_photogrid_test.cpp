// The photo table model: its cells from rows another process wrote, the start values a NULL keeps,
// the icons, the rating edit through the grid, the mapped refresh of a camera rename, and the id of
// any index through a proxy.

#include "qm/app/gui/model/model_photogrid.h"

#include "model_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "support/gui/model_signals.h"

#include <QIcon>
#include <QSortFilterProxyModel>

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The icon table's icon of the first slot with that file.
qint64 slot_icon_key(const char* file) {
    // Slots are tried in ascending order, so where several share a file the first one gives the
    // key. QIcon has no equality operator, so icons are compared by cache key, which copies of one
    // icon share.
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot)
        if (std::string(Resources::slotFile(slot)) == file)
            return AppContext().resources().icon(slot)->cacheKey();
    // ADD_FAILURE marks the test failed but does not stop it or leave the function, so a value
    // still has to be returned.
    ADD_FAILURE() << "no slot for " << file;
    return -1;
}

// Holds the one model under test and helpers that address its cells by photo id. The helpers read
// m_model without a null check, so a test makes the model first, through modelAfter() or by
// setting m_model itself.
class PhotoGridModelTest : public ModelTest {
protected:
    // The model over the rows the script wrote with the sqlite3 tool.
    PhotoGridModel& modelAfter(const std::string& script) {
        // The rows have to be in the catalogue before the model is made: the tests that use this
        // helper neither reload nor dispatch, so the model sees just what it reads from its
        // construction on.
        sqlite3Script(script);
        // A second call destroys the model of the first, so a reference returned earlier dangles
        // from then on, as it does after TearDown().
        m_model = std::make_unique<PhotoGridModel>();
        return *m_model;
    }
    // The row of a photo: the rows stand in the order the catalogue lists the ids, which follows
    // whatever index SQLite reads them from.
    int rowOf(s64 id) const {
        for (int row = 0; row < m_model->rowCount(); ++row)
            if (m_model->rowId(row) == id) return row;
        ADD_FAILURE() << "no row for photo " << id;
        // With -1 the caller's index() call gives an invalid index and so an empty cell: a missing
        // photo shows as this failure plus a failed comparison, not as a crash.
        return -1;
    }
    // The one dataChanged over every column of the rows of two photos, from the upper to the lower.
    std::string spanOf(s64 a, s64 b) const {
        // The upper row is found with min and max because a smaller id may stand lower in the
        // table. If photo 2 is at row 3 and photo 4 at row 1, the text begins "changed 1,0 3,".
        // The rows between the two belong to the span even when their photos did not change.
        return "changed " + std::to_string(std::min(rowOf(a), rowOf(b))) + ",0 " +
               std::to_string(std::max(rowOf(a), rowOf(b))) + "," +
               std::to_string(PHOTOGRIDCOLUMN_Count - 1) + " []";
    }
    // The cell of a photo.
    QVariant cell(s64 id, u32 column, int role = Qt::DisplayRole) const {
        // The row is looked up again at each call, so a test can use the same id before and after
        // a change without tracking where the photo stands.
        return m_model->data(m_model->index(rowOf(id), int(column)), role);
    }
    void TearDown() override {
        // Members are destroyed only after TearDown() has returned, so without this reset the
        // model would outlive the teardown of the base fixture.
        m_model.reset();
        ModelTest::TearDown();
    }
    std::unique_ptr<PhotoGridModel> m_model;
};

// Photo 1 has a value in each column checked, photo 2 holds the NULLs, and photos 3 to 5 vary the
// two names. With both names set the own one shows ("own"); an empty or NULL own name gives way to
// the computed one; without a computed name the cell is empty even though photo 3 has a name of
// its own.
TEST_F(PhotoGridModelTest, CellsShowTheStoredValuesAndKeepStartValuesForNull) {
    PhotoGridModel& model = modelAfter(
        "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'Studio');"
        "INSERT INTO camera_metadata (camera_id, name) VALUES (7, 'Left');"
        "INSERT INTO photos (id, uuid, camera_id, node_id, location, name, computed_name, batch_num, "
        "session_num,"
        " session_name, width, height, format, aperture, shutter_speed, iso, focal_length, num_bytes,"
        " date_captured, date_added, barcode_info, backup_status, rating, is_hidden, is_image, is_saved) "
        "VALUES"
        " (1, 'p1', 7, 11, 'Local Disk', 'own', 'computed', 12, 3, 'Morning', 6000, 4000, 'JPEG', '5.6', "
        "'1/125',"
        " '400', '50', 1572864, '2026-12-01 10:00:00', '2026-12-01 10:00:01', 'QR1', 'Complete', 3, 0, 1, 1);"
        // Every column NULL that may be.
        "INSERT INTO photos (id, uuid, location, backup_status, format, date_added, is_image) VALUES"
        " (2, 'p2', NULL, NULL, NULL, NULL, 0);"
        "INSERT INTO photos (id, uuid, name, computed_name, width, rating) VALUES (3, 'p3', 'own', NULL, "
        "640, 0);"
        "INSERT INTO photos (id, uuid, name, computed_name) VALUES (4, 'p4', '', 'computed');"
        "INSERT INTO photos (id, uuid, name, computed_name) VALUES (5, 'p5', NULL, 'computed');");
    // Stops the test here if a row is missing, as the checks below rely on five rows, among them
    // the one for the row just past the end.
    ASSERT_EQ(model.rowCount(), 5);
    struct Case {
        s64 id;
        u32 column;
        // Kept as a QVariant and not as text, so the kind of value counts too: for photo 2 the
        // batch must be the number 0, while the rating must be an empty text. The size of photo 1
        // is 1572864 / 1048576 = 1.5, shown as "1.50 MB"; photo 3 has a width but no height and so
        // shows no size at all.
        QVariant display;
    } cases[] = {
        {1, PHOTOGRIDCOLUMN_Location, "Local Disk"},
        {1, PHOTOGRIDCOLUMN_Name, "own"},
        {1, PHOTOGRIDCOLUMN_NameAndLocation, "own"},
        {1, PHOTOGRIDCOLUMN_Camera, "Left"},
        {1, PHOTOGRIDCOLUMN_Node, "Studio"},
        {1, PHOTOGRIDCOLUMN_Batch, qlonglong(12)},
        {1, PHOTOGRIDCOLUMN_SessionNum, qlonglong(3)},
        {1, PHOTOGRIDCOLUMN_SessionName, "Morning"},
        {1, PHOTOGRIDCOLUMN_Size, "6000x4000"},
        {1, PHOTOGRIDCOLUMN_Format, "JPEG"},
        {1, PHOTOGRIDCOLUMN_Aperture, "5.6"},
        {1, PHOTOGRIDCOLUMN_ShutterSpeed, "1/125"},
        {1, PHOTOGRIDCOLUMN_ISO, "400"},
        {1, PHOTOGRIDCOLUMN_FocalLength, "50"},
        {1, PHOTOGRIDCOLUMN_Filesize, "1.50 MB"},
        {1, PHOTOGRIDCOLUMN_Captured, "2026-12-01 10:00:00"},
        {1, PHOTOGRIDCOLUMN_Added, "2026-12-01 10:00:01"},
        {1, PHOTOGRIDCOLUMN_Barcode, "QR1"},
        {1, PHOTOGRIDCOLUMN_Backup, "Complete"},
        {1, PHOTOGRIDCOLUMN_Rating, 3u},
        {1, PHOTOGRIDCOLUMN_Hidden, false},
        {1, PHOTOGRIDCOLUMN_IsImage, true},
        {1, PHOTOGRIDCOLUMN_IsSaved, true},
        // NULL keeps the start value: not "0", not a parsed default.
        {2, PHOTOGRIDCOLUMN_Location, ""},
        {2, PHOTOGRIDCOLUMN_Name, ""},
        {2, PHOTOGRIDCOLUMN_Camera, ""},
        {2, PHOTOGRIDCOLUMN_Batch, qlonglong(0)},
        {2, PHOTOGRIDCOLUMN_Size, ""},
        {2, PHOTOGRIDCOLUMN_Filesize, ""},
        {2, PHOTOGRIDCOLUMN_Backup, ""},
        {2, PHOTOGRIDCOLUMN_Rating, ""},
        {2, PHOTOGRIDCOLUMN_IsImage, false},
        // The names: only with a computed name, the own name before it.
        {3, PHOTOGRIDCOLUMN_Name, ""},
        {3, PHOTOGRIDCOLUMN_NameAndLocation, ""},
        {3, PHOTOGRIDCOLUMN_Size, ""},
        {3, PHOTOGRIDCOLUMN_Rating, ""},
        {4, PHOTOGRIDCOLUMN_Name, "computed"},
        {4, PHOTOGRIDCOLUMN_NameAndLocation, "computed"},
        {5, PHOTOGRIDCOLUMN_Name, "computed"},
    };
    for (const Case& c : cases) {
        const QVariant shown = cell(c.id, c.column);
        EXPECT_EQ(shown, c.display) << "photo " << c.id << " column " << c.column << ": "
                                    << shown.toString().toStdString();
        // Checked for each case, so empty cells must be aligned like filled ones. 129 is
        // Qt::AlignLeft (1) plus Qt::AlignVCenter (128).
        EXPECT_EQ(cell(c.id, c.column, Qt::TextAlignmentRole).toInt(), 129);
    }
    // Rating 0 is empty on screen, 0 for an editor; 3 is 3 in both.
    EXPECT_EQ(cell(3, PHOTOGRIDCOLUMN_Rating, Qt::EditRole), QVariant(0u));
    // Photo 1 is the counterpart to the zero rating: a rating above 0 is the same number in both
    // roles, so only 0 is treated differently on screen.
    EXPECT_EQ(cell(1, PHOTOGRIDCOLUMN_Rating, Qt::EditRole), QVariant(3u));
    EXPECT_EQ(cell(1, PHOTOGRIDCOLUMN_Rating, Qt::DisplayRole), QVariant(3u));
    // Out of the table and other roles.
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), Qt::DisplayRole).isValid());
    // Five rows take the numbers 0 to 4, so 5 is the first row outside the table.
    EXPECT_FALSE(model.data(model.index(5, 0), Qt::DisplayRole).isValid());
}

// Photos 1 and 2 share a location and differ in being hidden: the hidden one gets location_4, the
// other location_1. Some states share an icon: Orphaned and Deleted both show location_3, Pending
// and In Progress both show status-away.
TEST_F(PhotoGridModelTest, IconsFollowLocationHiddenAndBackup) {
    PhotoGridModel& model =
        modelAfter("INSERT INTO photos (id, uuid, location, is_hidden, backup_status) VALUES"
                   " (1, 'p1', 'Local Disk', 1, 'None'), (2, 'p2', 'Local Disk', 0, 'Pending'),"
                   " (3, 'p3', 'Camera', 0, 'In Progress'), (4, 'p4', 'Orphaned', 0, 'Complete'),"
                   " (5, 'p5', 'Deleted', 0, 'Failed'), (6, 'p6', NULL, 0, NULL);");
    ASSERT_EQ(model.rowCount(), 6);
    struct Case {
        s64 id;
        const char* location;
        const char* backup;
    } cases[] = {
        {1, ":/icons/v4/location_4.svg", ":/icons/v4/status-offline.svg"},
        {2, ":/icons/v4/location_1.svg", ":/icons/v4/status-away.svg"},
        {3, ":/icons/v4/location_2.svg", ":/icons/v4/status-away.svg"},
        {4, ":/icons/v4/location_3.svg", ":/icons/v4/status.svg"},
        {5, ":/icons/v4/location_3.svg", ":/icons/v4/status-busy.svg"},
        // NULL location reads as Camera, NULL backup status as None.
        {6, ":/icons/v4/location_2.svg", ":/icons/v4/status-offline.svg"},
    };
    // The location icon is expected in two columns, Location and NameAndLocation, and the plain
    // Name column must have none, so a change to one of the two has to be made in both.
    for (const Case& c : cases) {
        EXPECT_EQ(icon_key(cell(c.id, PHOTOGRIDCOLUMN_Location, Qt::DecorationRole)),
                  slot_icon_key(c.location))
            << "photo " << c.id;
        EXPECT_EQ(icon_key(cell(c.id, PHOTOGRIDCOLUMN_NameAndLocation, Qt::DecorationRole)),
                  slot_icon_key(c.location))
            << "photo " << c.id;
        EXPECT_EQ(icon_key(cell(c.id, PHOTOGRIDCOLUMN_Backup, Qt::DecorationRole)), slot_icon_key(c.backup))
            << "photo " << c.id;
        EXPECT_FALSE(cell(c.id, PHOTOGRIDCOLUMN_Name, Qt::DecorationRole).isValid());
    }
}

// An accepted edit is passed on as a call with the rating limited to 0 to 5: 9 is sent as 5 and -2
// as 0, while the text "4" is converted to the number. The model's own cell stays as it was.
TEST_F(PhotoGridModelTest, RatingEditsAskTheGridAndChangeNothingHere) {
    PhotoGridModel& model = modelAfter("INSERT INTO photos (id, uuid, rating) VALUES (4, 'p4', 1);");
    // Listens from before the first edit to the end, so the one check after the loop covers all
    // the edits, refused ones included.
    ModelSignalLog log(&model);
    const QModelIndex rating = model.index(0, PHOTOGRIDCOLUMN_Rating);
    struct Case {
        QVariant value;
        int role;
        bool accepted;
        // The recorded call, or nullptr where the edit must be refused and nothing may be
        // recorded.
        const char* call;
    } cases[] = {
        {9, Qt::EditRole, true, "set_photo_rating 1:4 5"},
        {-2, Qt::EditRole, true, "set_photo_rating 1:4 0"},
        {3, Qt::EditRole, true, "set_photo_rating 1:4 3"},
        {"4", Qt::EditRole, true, "set_photo_rating 1:4 4"},
        {3, Qt::DisplayRole, false, nullptr},
    };
    for (const Case& c : cases) {
        // The list of calls is shared and keeps growing, and ElementsAre demands exactly one
        // entry, so what the case before recorded has to go first.
        ActionRecorder::calls().clear();
        EXPECT_EQ(model.setData(rating, c.value, c.role), c.accepted) << c.value.toString().toStdString();
        if (c.call) {
            EXPECT_THAT(ActionRecorder::calls(), ElementsAre(c.call));
        } else {
            EXPECT_THAT(ActionRecorder::calls(), IsEmpty());
        }
    }
    ActionRecorder::calls().clear();
    // A column other than the rating and an invalid index are both refused without a call, even in
    // the edit role.
    EXPECT_FALSE(model.setData(model.index(0, PHOTOGRIDCOLUMN_Name), "x", Qt::EditRole));
    EXPECT_FALSE(model.setData(QModelIndex(), 2, Qt::EditRole));
    EXPECT_THAT(ActionRecorder::calls(), IsEmpty());
    EXPECT_THAT(log.entries(), IsEmpty()) << "the new rating comes with the change notice";
    // Still the stored 1, although the last accepted edit asked for 4.
    EXPECT_EQ(cell(4, PHOTOGRIDCOLUMN_Rating, Qt::EditRole), QVariant(1u));

    // Walks all columns, so a column made editable by mistake fails here, as does a rating that
    // can no longer be edited.
    for (int column = 0; column < int(PHOTOGRIDCOLUMN_Count); ++column)
        EXPECT_EQ(bool(model.flags(model.index(0, column)) & Qt::ItemIsEditable),
                  column == PHOTOGRIDCOLUMN_Rating)
            << column;
}

// The metadata row's id (1) differs from its camera_id (10) and equals the id of a photo of the
// other camera. Taking one for the other would therefore refresh the wrong photos: those to
// refresh are 2 and 4, which have camera 10.
TEST_F(PhotoGridModelTest, ACameraRenameRefreshesOnlyItsPhotosInOneSpan) {
    write("INSERT INTO camera_metadata (id, camera_id, name) VALUES (1, 10, 'A'), (2, 20, 'B');"
          "INSERT INTO photos (id, uuid, camera_id) VALUES (1, 'p1', 20), (2, 'p2', 10), (3, 'p3', 20),"
          " (4, 'p4', 10), (5, 'p5', 20);");
    // Delivers the notices of the inserts before the model exists, so that the log later holds
    // nothing but the effect of the rename.
    dispatch();
    m_model = std::make_unique<PhotoGridModel>();
    // These reads come before the rename on purpose: cells already read must be replaced, not
    // merely be right when read for the first time.
    EXPECT_EQ(cell(2, PHOTOGRIDCOLUMN_Camera).toString(), "A");
    EXPECT_EQ(cell(1, PHOTOGRIDCOLUMN_Camera).toString(), "B");
    ModelSignalLog log(&*m_model);
    write("UPDATE camera_metadata SET name = 'Renamed' WHERE id = 1;");
    dispatch();
    // Exactly one signal for both photos. Its span may run over rows of camera 20 that stand
    // between them; their cells keep their values, as photo 1 shows below.
    EXPECT_THAT(log.entries(), ElementsAre(spanOf(2, 4)));
    EXPECT_EQ(cell(2, PHOTOGRIDCOLUMN_Camera).toString(), "Renamed");
    EXPECT_EQ(cell(4, PHOTOGRIDCOLUMN_Camera).toString(), "Renamed");
    EXPECT_EQ(cell(1, PHOTOGRIDCOLUMN_Camera).toString(), "B");
}

// The catalogue rewrites a node's row at every change of its state (the local node's about once a
// second, with a day's photos on it): its photos are read again only when its name changed.
TEST_F(PhotoGridModelTest, ANodeRowRewrittenWithItsOwnNameRefreshesNoPhoto) {
    write("INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'Studio'), (12, 'a2', 'Annex');"
          "INSERT INTO photos (id, uuid, node_id) VALUES (1, 'p1', 11), (2, 'p2', 12), (3, 'p3', 11);");
    dispatch();
    m_model = std::make_unique<PhotoGridModel>();
    EXPECT_EQ(cell(1, PHOTOGRIDCOLUMN_Node).toString(), "Studio");
    ModelSignalLog log(&*m_model);
    // The first statement writes another column; the second writes the name column with the value
    // it already had. Knowing which column was written is thus not enough: the old and new names
    // have to be compared.
    write("UPDATE nodes SET address = 'a9' WHERE id = 11; UPDATE nodes SET name = name WHERE id = 11;");
    dispatch();
    EXPECT_THAT(log.entries(), IsEmpty()) << "no photo's cells changed";

    // A real rename afterwards shows that the silence above came from the unchanged name and not
    // from a model that ignores nodes.
    write("UPDATE nodes SET name = 'Hall' WHERE id = 11;");
    dispatch();
    // The log was not cleared, so this single entry also confirms that the earlier rewrites added
    // none. Photos 1 and 3 are on node 11, photo 2 is on node 12.
    EXPECT_THAT(log.entries(), ElementsAre(spanOf(1, 3)));
    EXPECT_EQ(cell(1, PHOTOGRIDCOLUMN_Node).toString(), "Hall");
    EXPECT_EQ(cell(3, PHOTOGRIDCOLUMN_Node).toString(), "Hall");
    EXPECT_EQ(cell(2, PHOTOGRIDCOLUMN_Node).toString(), "Annex");
}

TEST_F(PhotoGridModelTest, HeadersAndIdsThroughAProxy) {
    // The names run against the ids, so sorting by name gives 8, 5, 3, which is neither the order
    // of insertion (3, 8, 5) nor ascending ids. Using a proxy row as a model row would be noticed.
    PhotoGridModel& model = modelAfter("INSERT INTO photos (id, uuid, name, computed_name) VALUES"
                                       " (3, 'p3', 'c', 'c'), (8, 'p8', 'a', 'a'), (5, 'p5', 'b', 'b');");
    // Plain numbers instead of the column constants pin the positions: inserting or moving a
    // column fails here. 22 is the last column, so 23 must give no header.
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Location");
    EXPECT_EQ(model.headerData(14, Qt::Horizontal).toString(), "Filesize");
    EXPECT_EQ(model.headerData(22, Qt::Horizontal).toString(), "Is Saved");
    EXPECT_EQ(model.headerData(22, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 129);
    EXPECT_FALSE(model.headerData(23, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());

    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.sort(PHOTOGRIDCOLUMN_Name);
    const s64 expected[] = {8, 5, 3};
    for (int row = 0; row < 3; ++row) {
        // Asked at column 4 here and at column 0 below, since the id belongs to the row and must
        // not depend on the column of the index.
        EXPECT_EQ(PhotoGridModel::idFromIndex(proxy.index(row, 4)).value, expected[row]) << row;
        EXPECT_EQ(proxy.index(row, 0).data(Qt::UserRole).toLongLong(), expected[row]) << row;
    }
    // An invalid index gives -1, so a caller has to check for it before using the value as a photo
    // id.
    EXPECT_EQ(PhotoGridModel::idFromIndex(QModelIndex()).value, -1);
}

} // namespace
} // namespace qm::test
