// The table model base, through the photo model: the id list kept in step with the change notices of
// a second connection, the exact model signals of each change, resets from the catalogue, the model
// tester over the model and a sorting proxy, and the faults it mends.

#include "qm/app/gui/model/model_sqlite.h"

#include "model_fixture.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "support/gui/model_signals.h"

#include <QAbstractItemModelTester>
#include <QSortFilterProxyModel>

#include <gmock/gmock.h>

#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Holds one model at a time over the photos table. Each test picks its number of photos through
// modelOver() and reads the resulting id list back through rowIds().
class SqliteModelTest : public ModelTest {
protected:
    // Photos with ids 1 to n, then the model over them.
    PhotoGridModel& modelOver(s64 n) {
        // For n = 3 the ids are 1, 2, 3, so id k starts out in row k - 1, which the expected row
        // numbers below rely on. With n = 0 nothing is added and the model starts empty.
        std::vector<s64> ids;
        for (s64 id = 1; id <= n; ++id)
            ids.push_back(id);
        if (n > 0) addPhotos(ids);
        // The photos are written before the model is built, so it loads them itself. A second call
        // destroys the earlier model, and references to that one then dangle.
        m_model = std::make_unique<PhotoGridModel>();
        return *m_model;
    }
    // Keeps the model's own row order, so a comparison with it checks the positions as well as the
    // ids.
    std::vector<s64> rowIds() const {
        std::vector<s64> ids;
        for (int row = 0; row < m_model->rowCount(); ++row)
            ids.push_back(m_model->rowId(row));
        return ids;
    }
    void TearDown() override {
        // The model has to go before the base class tears down its part; left to the member's
        // destructor, it would outlive that step.
        m_model.reset();
        ModelTest::TearDown();
    }
    std::unique_ptr<PhotoGridModel> m_model;
};

// Runs a table of changes, each on a fresh model with one dispatch, and compares the complete
// signal log and the id list afterwards. An extra signal fails a case just as a missing one does.
TEST_F(SqliteModelTest, EachChangeGivesItsExactSignals) {
    // Refreshes span the full width of the table, so the bottom right cell of each "changed" entry
    // ends in the last column.
    const std::string lastCell = "," + std::to_string(PHOTOGRIDCOLUMN_Count - 1);
    // An update or delete of photos that names an id the model does not list makes it reset, as
    // its list is then out of step with the table. A changed row of another table that maps to no
    // listed photo causes no signal at all, while a delete in another table refreshes all rows, or
    // nothing when there are none.
    struct Case {
        const char* name;
        s64 rows;            // photos 1..rows before the model
        const char* outside; // written by the sqlite3 tool (never reported), before the change
        const char* change;  // written by the second connection, then one dispatch
        // Updates merge into one span: ids 5 and 2 sit in rows 4 and 1, which gives one refresh of
        // rows 1 to 4. Removals run from the bottom up, so that the row numbers still to come stay
        // valid: ids 2, 3 and 5 of five give row 4 first, then rows 1 to 2 as one range. An empty
        // list means that the dispatch must stay silent.
        std::vector<std::string> expected;
        // The listed ids in row order after the dispatch. After a reset they include or lack what
        // the sqlite3 tool wrote, such as id 7 in the third case.
        std::vector<s64> idsAfter;
    } cases[] = {
        {"insert into 3 rows",
         3,
         "",
         "INSERT INTO photos (id, uuid) VALUES (5, 'p5'), (9, 'p9');",
         {"aboutToInsert 3 4", "inserted 3 4"},
         {1, 2, 3, 5, 9}},
        {"update of rows 4, 1, 4",
         6,
         "",
         "UPDATE photos SET name = 'a' WHERE id = 5; UPDATE photos SET name = 'b' WHERE id = 2;"
         "UPDATE photos SET name = 'c' WHERE id = 5;",
         {"changed 1,0 4" + lastCell + " []"},
         {1, 2, 3, 4, 5, 6}},
        {"update naming an unlisted id",
         3,
         "INSERT INTO photos (id, uuid) VALUES (7, 'p7');",
         "UPDATE photos SET name = 'a' WHERE id IN (2, 7);",
         {"aboutToReset", "reset"},
         {1, 2, 3, 7}},
        {"update of another table mapping to no listed id",
         3,
         "INSERT INTO camera_metadata (id, camera_id, name) VALUES (4, 40, 'none');",
         "UPDATE camera_metadata SET name = 'x' WHERE id = 4;",
         {},
         {1, 2, 3}},
        {"delete of rows 2 and 5",
         7,
         "",
         "DELETE FROM photos WHERE id IN (3, 6);",
         {"aboutToRemove 5 5", "removed 5 5", "aboutToRemove 2 2", "removed 2 2"},
         {1, 2, 4, 5, 7}},
        {"delete naming an unlisted id",
         4,
         "INSERT INTO photos (id, uuid) VALUES (8, 'p8');",
         "DELETE FROM photos WHERE id IN (2, 8);",
         {"aboutToReset", "reset"},
         {1, 3, 4}},
        {"delete in another table",
         3,
         "",
         "INSERT INTO nodes (id, address) VALUES (70, 'n70'); DELETE FROM nodes WHERE id = 70;",
         {"changed 0,0 2" + lastCell + " []"},
         {1, 2, 3}},
        {"delete in another table with no rows",
         0,
         "",
         "INSERT INTO nodes (id, address) VALUES (70, 'n70'); DELETE FROM nodes WHERE id = 70;",
         {},
         {}},
        {"adjacent rows leave together",
         5,
         "",
         "DELETE FROM photos WHERE id IN (2, 3, 5);",
         {"aboutToRemove 4 4", "removed 4 4", "aboutToRemove 1 2", "removed 1 2"},
         {1, 4}},
        {"emptied table", 4, "", "DELETE FROM photos;", {"aboutToRemove 0 3", "removed 0 3"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhotoGridModel& model = modelOver(c.rows);
        if (c.outside[0] != '\0') sqlite3Script(c.outside);
        write(c.change);
        // The log can be attached after the write because the model reacts during dispatch(), not
        // at the time of writing.
        ModelSignalLog log(&model);
        dispatch();
        EXPECT_THAT(log.entries(), ElementsAreArray(c.expected));
        EXPECT_THAT(rowIds(), ElementsAreArray(c.idsAfter));
        // Leave an empty catalogue for the next case.
        m_model.reset();
        // The model is gone by now, and the dispatch uses up the notices of this clean-up, so none
        // is left over for the next case's log. Only node 70 is deleted, which leaves the other
        // nodes in place.
        write("DELETE FROM photos; DELETE FROM camera_metadata; DELETE FROM nodes WHERE id = 70;");
        dispatch();
    }
}

// reload() does not compare old and new ids: it resets even when nothing has changed, and a reset
// makes attached views drop their selection and persistent indexes.
TEST_F(SqliteModelTest, ReloadOfAnUnchangedTableIsAResetWithTheSameRows) {
    PhotoGridModel& model = modelOver(4);
    ModelSignalLog log(&model);
    model.reload();
    EXPECT_THAT(log.entries(), ElementsAre("aboutToReset", "reset"));
    EXPECT_THAT(rowIds(), ElementsAre(1, 2, 3, 4));
}

TEST_F(SqliteModelTest, AnotherProcessesRowsShowOnlyAfterAResetOrReload) {
    PhotoGridModel& model = modelOver(2);
    sqlite3Script("INSERT INTO photos (id, uuid) VALUES (10, 'p10');");
    // There is no notice to deliver for row 10, so the model keeps its two rows until something
    // makes it read the table again.
    dispatch();
    EXPECT_EQ(model.rowCount(), 2) << "another process's changes are never reported";
    model.reload();
    EXPECT_THAT(rowIds(), ElementsAre(1, 2, 10));
}

// The table is dropped before the model exists, so both the first load and the later reload run
// against a missing table. Each must end with zero rows, and reading a cell must give an invalid
// value.
TEST_F(SqliteModelTest, AMissingTableLeavesItsModelEmpty) {
    addPhotos({1, 2});
    sqlite3Script("DROP TABLE photos;");
    m_model = std::make_unique<PhotoGridModel>();
    EXPECT_EQ(m_model->rowCount(), 0);
    m_model->reload();
    EXPECT_EQ(m_model->rowCount(), 0);
    EXPECT_FALSE(m_model->data(m_model->index(0, 0), Qt::DisplayRole).isValid());
}

// Qt expects a table model to report no rows or columns below a valid cell. If it returned its
// usual counts there, proxies and the model tester would take the model for an endless tree.
TEST_F(SqliteModelTest, CellsHaveNoChildren) {
    PhotoGridModel& model = modelOver(2);
    const QModelIndex cell = model.index(1, 3);
    ASSERT_TRUE(cell.isValid());
    EXPECT_EQ(model.rowCount(cell), 0);
    EXPECT_EQ(model.columnCount(cell), 0);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), int(PHOTOGRIDCOLUMN_Count));
}

// Covers an id that is reported as inserted twice. The model must not list it twice, whether the
// two notices come in separate dispatches or in one.
TEST_F(SqliteModelTest, AnInsertOfAListedIdRefreshesItsRow) {
    PhotoGridModel& model = modelOver(3);
    ModelSignalLog log(&model);
    // A rolled-back insert is reported; SQLite then hands the same id out again.
    writer().run([](DbConnection& connection) {
        // The highest stored id is 3, so this photo gets id 4, and the rollback takes back the row
        // but not its notice. A failed ASSERT_TRUE in here leaves only the lambda, and the test
        // goes on.
        ASSERT_TRUE(
            connection.execute(String("BEGIN; INSERT INTO photos (uuid) VALUES ('gone'); ROLLBACK;")));
    });
    dispatch();
    // The model now lists id 4 in row 3 although the table holds no such photo.
    EXPECT_THAT(log.entries(), ElementsAre("aboutToInsert 3 3", "inserted 3 3"));
    log.clear();
    write("INSERT INTO photos (uuid) VALUES ('kept');");
    dispatch();
    const std::string lastCell = "," + std::to_string(PHOTOGRIDCOLUMN_Count - 1);
    EXPECT_THAT(log.entries(), ElementsAre("changed 3,0 3" + lastCell + " []"));
    // A second entry for id 4 would show up here as a repeated number.
    EXPECT_THAT(rowIds(), ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(model.data(model.index(3, PHOTOGRIDCOLUMN_Location), Qt::DisplayRole).toString(), "Camera");

    // Both in one dispatch: one row, then a refresh of it.
    log.clear();
    // Id 5 is handed out twice in this batch, once for the photo rolled back and once for the one
    // kept, so a single dispatch carries two insert notices for it.
    writer().run([](DbConnection& connection) {
        ASSERT_TRUE(connection.execute(String("BEGIN; INSERT INTO photos (uuid) VALUES ('gone'); ROLLBACK;"
                                              "INSERT INTO photos (uuid) VALUES ('kept too');")));
    });
    dispatch();
    EXPECT_THAT(log.entries(),
                ElementsAre("aboutToInsert 4 4", "inserted 4 4", "changed 4,0 4" + lastCell + " []"));
    EXPECT_THAT(rowIds(), ElementsAre(1, 2, 3, 4, 5));
}

// The cast by name returns a void pointer, which has to point at the DbListener part of the object
// already, since static_cast from void* adjusts nothing. With several base classes that address
// can differ from the model's own.
TEST_F(SqliteModelTest, TheModelCastsToItsListenerBase) {
    PhotoGridModel& model = modelOver(0);
    void* listener = model.qt_metacast("DbListener");
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(static_cast<DbListener*>(listener), static_cast<DbListener*>(&model));
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

// Cameras 1 to 3 on nodes 11 and 12 with metadata and a setting, photos 1 to 6 of them.
const char* const kSqliteRig =
    "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'Node A'), (12, 'a2', 'Node B');"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES "
    "(1, 1, 'k1', 's1', 11, 'Ready'), (2, 1, 'k2', 's2', 12, 'Ready'), (3, 1, 'k3', 's3', 11, 'Lost');"
    "INSERT INTO camera_metadata (id, camera_id, name) VALUES (1, 1, 'one'), (2, 2, 'two'), (3, 3, 'three');"
    "INSERT INTO camera_properties (camera_id, property_type, is_writeable, value) VALUES "
    "(1, 'ISO', 1, '100'), (2, 'ISO', 1, '200');"
    "INSERT INTO photos (id, uuid, camera_id, node_id, name, computed_name) VALUES "
    "(1, 'p1', 1, 11, 'a', 'a'), (2, 'p2', 2, 12, 'b', 'b'), (3, 'p3', 3, 11, 'c', 'c'),"
    "(4, 'p4', 1, 11, 'd', 'd'), (5, 'p5', 2, 12, 'e', 'e'), (6, 'p6', 3, 11, 'f', 'f');";

// Puts a sorting proxy over the photo and camera models and a tester on every model and proxy,
// then applies batches of changes one upon the other. A row signal that does not match the real
// row counts would make a tester or a proxy print a warning.
TEST_F(ModelTest, TheModelTesterReportsNothingWhileTheCatalogueChanges) {
    write(kSqliteRig);
    dispatch();
    gui().createModels();
    // The testers run in warning mode, so they report through Qt's message log and do not abort.
    // The capture has to exist before them, because a tester already checks its model when it is
    // constructed.
    QtMessageCapture messages;
    // Filled so that whatever watches an object comes after it: the proxy, the tester of the
    // model, the tester of the proxy. The loop at the end relies on this order.
    std::vector<std::unique_ptr<QObject>> keep;
    for (QAbstractItemModel* model : {static_cast<QAbstractItemModel*>(gui().photoModel()),
                                      static_cast<QAbstractItemModel*>(gui().cameraModel())}) {
        auto* proxy = new QSortFilterProxyModel();
        proxy->setSourceModel(model);
        proxy->setDynamicSortFilter(true);
        // Sorting gives the proxy a row order of its own, so one range of source rows may be
        // scattered over the proxy, and its row mapping is put to work by each change.
        proxy->sort(1, Qt::DescendingOrder);
        keep.emplace_back(proxy);
        keep.emplace_back(
            new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::Warning));
        keep.emplace_back(
            new QAbstractItemModelTester(proxy, QAbstractItemModelTester::FailureReportingMode::Warning));
    }
    // The batches build on each other. Photos go from 1 to 8, to 2, 3, 5, 6, 8, then to 2, 3, 5,
    // 8, 9, and at last to none.
    const char* const changes[] = {
        "INSERT INTO photos (id, uuid, camera_id, node_id, name, computed_name) VALUES (7, 'p7', 1, 1, 'g', "
        "'g'),"
        "(8, 'p8', 2, 12, 'h', 'h');",
        "UPDATE photos SET name = 'z', rating = 4 WHERE id IN (2, 5, 8);",
        "DELETE FROM photos WHERE id IN (1, 4, 7);",
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES (4, 1, 'k4', "
        "'s4', 2, 'Ready');"
        "INSERT INTO camera_metadata (id, camera_id, name) VALUES (4, 4, 'four');"
        "UPDATE cameras SET status = 'Busy' WHERE id = 2;",
        // Tables mixed in one batch.
        "UPDATE camera_properties SET value = '400' WHERE camera_id = 1; DELETE FROM cameras WHERE id = 3;"
        "INSERT INTO photos (id, uuid, camera_id, node_id) VALUES (9, 'p9', 4, 12); UPDATE cameras SET "
        "batch_num = 3;"
        "DELETE FROM photos WHERE id = 6;",
        "UPDATE camera_metadata SET name = 'renamed' WHERE camera_id = 2;",
        "DELETE FROM nodes WHERE id = 11;",
        "DELETE FROM photos;",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        // Every cell read before the change, so the cache and the proxies hold rows.
        for (QAbstractItemModel* model : {static_cast<QAbstractItemModel*>(gui().photoModel()),
                                          static_cast<QAbstractItemModel*>(gui().cameraModel())})
            for (int row = 0; row < model->rowCount(); ++row)
                for (int column = 0; column < model->columnCount(); ++column)
                    model->data(model->index(row, column), Qt::DisplayRole);
        write(change);
        dispatch();
        // The messages are not cleared between rounds, so a warning fails the later rounds as
        // well; the first trace printed names the batch that caused it.
        EXPECT_THAT(messages.messages(), IsEmpty());
    }
    EXPECT_EQ(gui().photoModel()->rowCount(), 0);
    // Camera 4 came and camera 3 went, which leaves 1, 2 and 4. Deleting node 11 does not remove
    // the cameras on it.
    EXPECT_EQ(gui().cameraModel()->rowCount(), 3);

    // Another process's changes arrive with a reload.
    sqlite3Script("INSERT INTO photos (id, uuid) VALUES (20, 'p20'), (21, 'p21');"
                  "DELETE FROM cameras WHERE id = 1; UPDATE cameras SET status = 'Error';");
    dispatch();
    gui().photoModel()->reload();
    gui().cameraModel()->reload();
    // Photos 20 and 21 are the only ones stored, and cameras 2 and 4 remain.
    EXPECT_EQ(gui().photoModel()->rowCount(), 2);
    EXPECT_EQ(gui().cameraModel()->rowCount(), 2);
    // The status cells were read in earlier rounds, so "Error" here shows that a reload also drops
    // the values cached before it.
    EXPECT_EQ(gui().cameraModel()->data(gui().cameraModel()->index(0, 0), Qt::DisplayRole).toString(),
              "Error");
    EXPECT_THAT(messages.messages(), IsEmpty());
    // Popping from the back destroys each tester before the proxy it watches; a vector's own
    // destructor promises no such order.
    while (!keep.empty())
        keep.pop_back();
}

} // namespace
} // namespace qm::test
