// The node table model: its formatted cells over rows another process wrote (NULL figures empty),
// the status icons, the rows refreshed by camera and photo changes, the version warning of the real
// grid on its header, renaming a node through its Name cell, and ids through a proxy.

#include "qm/app/gui/model/model_nodegrid.h"

#include "model_fixture.h"
#include "model_rows.h"
#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/time.h"
#include "qm/grid/grid.h"
#include "support/core_fixture.h"
#include "support/gui/model_signals.h"

#include <QDateTime>
#include <QIcon>
#include <QSortFilterProxyModel>

#include <gmock/gmock.h>

#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the node table's cells, icons, signals and edits against the rows of nodes_script, which
// every test here starts from. Tests of fixed cells let the sqlite3 tool write before the model is
// built; tests of change notices write through the second connection and dispatch first, so the
// set-up stays out of their signal logs. Icons are compared by cacheKey, which copies of one QIcon
// share: icon_key_of walks the resource slots for a file name and gives -1 when no slot has it.
// Edits end in ActionRecorder, except in the test that puts the real grid actions back.
qint64 icon_key_of(const char* file) {
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot)
        if (std::string(Resources::slotFile(slot)) == file)
            return AppContext().resources().icon(slot)->cacheKey();
    return -1;
}

// Beside the local node (1): node 11 with every figure; node 12 with every figure NULL but mps_in;
// nodes 13 to 15 started 90 s and three days ago and one with init_ms 0. Node 11 has five cameras
// (three Ready, Busy or Error) and two photos; node 13 one camera.
std::string nodes_script() {
    // Both start times derive from one reading of the clock. The model works out the up time later
    // than this, so the values leave slack: 90 s shows as "1m" until another 30 s have passed, and
    // three days are 72 full hours.
    const s64 now = time_now_ms();
    // The figures of node 11 are chosen to format exactly: 53687091200 bytes are 50 * 1024^3,
    // shown as "50.00 GB", 536870912 are 512 * 1024^2, shown as "512.00 MB", and mps_in 2.25 plus
    // mps_out 1.5 gives the bandwidth "3.75 MB/s".
    return "INSERT INTO nodes (id, address, name, status, network_mode, transfer_rate, mps_in, mps_out, ping,"
           " disk_space, mem_usage, version, platform, offset_from_localtime_ms, init_ms) VALUES"
           " (11, 'a1', 'Alpha', 'Ready', 'Master', 1.5, 2.25, 1.5, 12, 53687091200, 536870912, '6.1.0', "
           "'Linux', 0, 0),"
           " (12, 'a2', NULL, 'Disconnected', 'Slave', NULL, 3.0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
           "NULL),"
           " (13, 'a3', 'Gamma', 'Pending', 'P2P', 0, 0, 0, 0, 0, 0, '6.0', 'Linux', 3600000, " +
           std::to_string(now - 90000) +
           "),"
           " (14, 'a4', 'Delta', 'Busy', 'P2P', 0, 0, 0, 0, 0, 0, '6.0', 'Linux', 0, " +
           std::to_string(now - 3 * 86400000LL) +
           "),"
           " (15, 'a5', 'Epsilon', 'Error', 'P2P', 0, 0, 0, 0, 0, 0, '6.0', 'Linux', 0, 0);"
           "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
           " (1, 1, 'k1', 'S1', 11, 'Ready'), (2, 1, 'k2', 'S2', 11, 'Busy'), (3, 1, 'k3', 'S3', 11, "
           "'Error'),"
           " (4, 1, 'k4', 'S4', 11, 'Disconnected'), (5, 1, 'k5', 'S5', 11, 'Absent'),"
           " (6, 1, 'k6', 'S6', 13, 'Disconnected');"
           "INSERT INTO photos (id, uuid, camera_id, node_id) VALUES (1, 'p1', 1, 11), (2, 'p2', 2, 11);";
}

using NodeGridModelTest = TableModelTest<NodeGridModel>;

TEST_F(NodeGridModelTest, CellsShowTheFormattedFiguresAndEmptyCellsForNull) {
    // The Clock cell drops the milliseconds, so its time can lie up to 999 ms before the moment it
    // was made. With a start at 05.300 s, a cell made at 05.400 s reads 05 s, which is still later
    // than the lowered bound of 04.301 s. The bound must be taken before the model reads any row.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-999);
    NodeGridModel& model = modelAfter(nodes_script());
    ASSERT_EQ(model.rowCount(), 6) << "the local node and five others";
    ASSERT_EQ(model.columnCount(), 16);
    struct Case {
        s64 id;
        u32 column;
        QVariant display;
    } cases[] = {
        {11, NODEGRIDCOLUMN_Status, "Ready"},
        {11, NODEGRIDCOLUMN_Name, "Alpha"},
        {11, NODEGRIDCOLUMN_Address, "a1"},
        {11, NODEGRIDCOLUMN_Mode, "Master"},
        {11, NODEGRIDCOLUMN_Cameras, 5},
        {11, NODEGRIDCOLUMN_Connected, 3},
        {11, NODEGRIDCOLUMN_Photos, 2},
        {11, NODEGRIDCOLUMN_TxRate, "1.50 MB/s"},
        {11, NODEGRIDCOLUMN_Bandwidth, "3.75 MB/s"},
        {11, NODEGRIDCOLUMN_Latency, "12 ms"},
        {11, NODEGRIDCOLUMN_DiskSpace, "50.00 GB"},
        {11, NODEGRIDCOLUMN_MemoryUsage, "512.00 MB"},
        {11, NODEGRIDCOLUMN_Version, "6.1.0"},
        {11, NODEGRIDCOLUMN_Platform, "Linux"},
        {11, NODEGRIDCOLUMN_UpTime, ""},
        // NULL figures: empty cells, Bandwidth empty although mps_in is set.
        {12, NODEGRIDCOLUMN_Status, "Disconnected"},
        {12, NODEGRIDCOLUMN_Name, ""},
        {12, NODEGRIDCOLUMN_Mode, "Slave"},
        {12, NODEGRIDCOLUMN_Cameras, 0},
        {12, NODEGRIDCOLUMN_Connected, 0},
        {12, NODEGRIDCOLUMN_Photos, 0},
        {12, NODEGRIDCOLUMN_TxRate, ""},
        {12, NODEGRIDCOLUMN_Bandwidth, ""},
        {12, NODEGRIDCOLUMN_Latency, ""},
        {12, NODEGRIDCOLUMN_DiskSpace, ""},
        {12, NODEGRIDCOLUMN_MemoryUsage, ""},
        {12, NODEGRIDCOLUMN_Version, ""},
        {12, NODEGRIDCOLUMN_Clock, ""},
        {12, NODEGRIDCOLUMN_UpTime, ""},
        // Zero figures are shown.
        {13, NODEGRIDCOLUMN_TxRate, "0.00 MB/s"},
        {13, NODEGRIDCOLUMN_Latency, "0 ms"},
        {13, NODEGRIDCOLUMN_DiskSpace, "0.00 GB"},
        {13, NODEGRIDCOLUMN_Cameras, 1},
        {13, NODEGRIDCOLUMN_Connected, 0},
        {13, NODEGRIDCOLUMN_UpTime, "1m"},
        {14, NODEGRIDCOLUMN_UpTime, "72h"},
        {15, NODEGRIDCOLUMN_UpTime, ""},
    };
    // The comparison is between QVariants, so the kind of value counts as well: a count has to be
    // a number, a formatted figure text, and a NULL figure an empty string and not an invalid
    // value. EditRole must agree with DisplayRole, so an editor opens on what the cell shows.
    for (const Case& c : cases) {
        const QVariant shown = cell(c.id, c.column);
        EXPECT_EQ(shown, c.display) << "node " << c.id << " column " << c.column << ": "
                                    << shown.toString().toStdString();
        EXPECT_EQ(cell(c.id, c.column, Qt::EditRole), c.display);
        // 129 is Qt::AlignLeft (1) combined with Qt::AlignVCenter (128).
        EXPECT_EQ(cell(c.id, c.column, Qt::TextAlignmentRole).toInt(), 129);
    }
    // Offset 0: the local date and time when the row was read; one hour ahead for node 3.
    const QDateTime after = QDateTime::currentDateTime();
    // The offsets here are in seconds for addSecs, while the catalogue holds milliseconds: node
    // 13's 3600000 ms are 3600 s.
    for (const auto& [id, offset] : {std::pair{11, 0}, std::pair{13, 3600}}) {
        const QString text = cell(id, NODEGRIDCOLUMN_Clock).toString();
        const QDateTime shown = QDateTime::fromString(text, "dd.MM.yyyy HH:mm:ss");
        ASSERT_TRUE(shown.isValid()) << text.toStdString();
        EXPECT_GE(shown, before.addSecs(offset)) << text.toStdString();
        EXPECT_LE(shown, after.addSecs(offset)) << text.toStdString();
    }

    const char* const headers[] = {
        "Status",    "Name",    "Address",    "Mode",         "Cameras", "Connected", "Photos", "TX Rate",
        "Bandwidth", "Latency", "Disk Space", "Memory Usage", "Version", "Platform",  "Clock",  "Up Time"};
    for (int section = 0; section < 16; ++section) {
        EXPECT_EQ(model.headerData(section, Qt::Horizontal).toString(), headers[section]);
        EXPECT_EQ(model.headerData(section, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 129);
    }
    // Past the edge or unhandled, the model answers with an invalid QVariant: section 16 follows
    // the last column, row 6 follows the last of six rows, the vertical header has no text, and
    // the role after Qt::UserRole is not served.
    EXPECT_FALSE(model.headerData(16, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::UserRole + 1).isValid());
    EXPECT_FALSE(model.data(model.index(6, 0), Qt::DisplayRole).isValid());
}

TEST_F(NodeGridModelTest, TheStatusColumnCarriesTheStatusIcon) {
    modelAfter(nodes_script() + "INSERT INTO nodes (id, address, status) VALUES (16, 'a6', NULL);");
    struct Case {
        s64 id;
        const char* icon;
    } cases[] = {
        {11, ":/icons/v4/status.svg"},      // Ready
        {12, ":/icons/v4/network.svg"},     // Disconnected
        {13, ":/icons/v4/status-away.svg"}, // Pending
        {14, ":/icons/v4/status-away.svg"}, // Busy
        {15, ":/icons/v4/status-busy.svg"}, // Error
        {16, ":/icons/v4/network.svg"},     // NULL: the start value, Disconnected
    };
    for (const Case& c : cases) {
        // Both key helpers return -1 when they find no icon, so a missing resource and a missing
        // decoration would compare equal. This check rules that out before the comparison.
        ASSERT_NE(icon_key_of(c.icon), -1) << c.icon;
        EXPECT_EQ(icon_key(cell(c.id, NODEGRIDCOLUMN_Status, Qt::DecorationRole)), icon_key_of(c.icon))
            << "node " << c.id;
    }
    for (int column = 1; column < 16; ++column)
        EXPECT_FALSE(cell(11, u32(column), Qt::DecorationRole).isValid()) << column;
    // With a NULL status the text stays empty although the icon is the one for Disconnected, so
    // text and icon do not come from the same value.
    EXPECT_EQ(cell(16, NODEGRIDCOLUMN_Status).toString(), "");
}

TEST_F(NodeGridModelTest, CameraAndPhotoChangesRefreshOnlyTheirNodesRow) {
    write(nodes_script());
    dispatch();
    m_model = std::make_unique<NodeGridModel>();
    // Filling the cache first makes the counts below meaningful: a row read for the first time
    // after a write would be right even if no refresh had taken place.
    readAll();
    ModelSignalLog log(&*m_model);

    // 50 photos of node 13 in one transaction: one refresh of node 13's row.
    std::string photos = "BEGIN;";
    for (int id = 100; id < 150; ++id)
        photos += "INSERT INTO photos (id, uuid, camera_id, node_id) VALUES (" + std::to_string(id) + ", 'p" +
                  std::to_string(id) + "', 6, 13);";
    write(photos + "COMMIT;");
    dispatch();
    // ElementsAre demands exactly this one entry, so a signal for each of the 50 photos, or one
    // for another node's row, would fail.
    EXPECT_THAT(log.entries(), ElementsAre(changed_rows(*m_model, {13})));
    EXPECT_EQ(cell(13, NODEGRIDCOLUMN_Photos), 50);
    EXPECT_EQ(cell(11, NODEGRIDCOLUMN_Photos), 2);

    // A camera going Ready: its node's Connected count.
    log.clear();
    // Camera 6 was Disconnected and is node 13's only camera, so Connected goes from 0 to 1.
    write("UPDATE cameras SET status = 'Ready' WHERE id = 6;");
    dispatch();
    EXPECT_THAT(log.entries(), ElementsAre(changed_rows(*m_model, {13})));
    EXPECT_EQ(cell(13, NODEGRIDCOLUMN_Connected), 1);

    // Cameras and photos without a node, or of unknown nodes, refresh nothing.
    log.clear();
    write("INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (7, 1, 'k7', 'S7');"
          "INSERT INTO photos (id, uuid, node_id) VALUES (200, 'p200', 99);");
    dispatch();
    EXPECT_THAT(log.entries(), IsEmpty());

    // A deleted camera: the cache is cleared and every row repainted.
    log.clear();
    write("DELETE FROM cameras WHERE id = 1;");
    dispatch();
    // The entry reads as top left row 0, column 0 to bottom right row 5, column 15, with an empty
    // role list, which in Qt means that all roles may have changed. Camera 1 was Ready, so node 11
    // loses one from both counts, 5 to 4 and 3 to 2.
    EXPECT_THAT(log.entries(), ElementsAre("changed 0,0 5,15 []"));
    EXPECT_EQ(cell(11, NODEGRIDCOLUMN_Cameras), 4);
    EXPECT_EQ(cell(11, NODEGRIDCOLUMN_Connected), 2);
}

TEST_F(NodeGridModelTest, TheVersionHeaderCarriesTheRealGridsVersionWarning) {
    write(nodes_script());
    dispatch();
    // The application's own node model is used here, because the warningsUpdated signal emitted
    // further down has to reach it.
    gui().createModels();
    m_model.reset();
    NodeGridModel& model = *gui().nodeModel();
    // The scripted nodes carry versions too, yet raise no warning. The flag has to start at 0, or
    // the icon seen later would prove nothing about node 19.
    ASSERT_EQ(grid_warnings(AppContext().grid()).flags[GRIDWARNING_NodeVersion], 0);
    for (int section = 0; section < 16; ++section)
        EXPECT_FALSE(model.headerData(section, Qt::Horizontal, Qt::DecorationRole).isValid()) << section;

    // A ready network node of another program version.
    write("INSERT INTO nodes (id, address, name, status, is_network, version) VALUES (19, 'a9', 'Far', "
          "'Ready', 1, "
          "'0.0.1');");
    dispatch();
    // The dispatch delivers the new row and the grid's update follows it; the flag is read only
    // after both.
    grid_update(AppContext().grid());
    ASSERT_EQ(grid_warnings(AppContext().grid()).flags[GRIDWARNING_NodeVersion], 1);
    const qint64 exclamation = icon_key_of(":/icons/v4/exclamation.svg");
    ASSERT_NE(exclamation, -1);
    for (int section = 0; section < 16; ++section)
        EXPECT_EQ(icon_key(model.headerData(section, Qt::Horizontal, Qt::DecorationRole)),
                  section == NODEGRIDCOLUMN_Version ? exclamation : -1)
            << section;
    EXPECT_EQ(model.headerData(NODEGRIDCOLUMN_Version, Qt::Horizontal).toString(), "Version");

    // The header already returned the icon before this signal, so the signal's part is to make
    // views repaint. Only section 12, Version, is announced, as first and last section of the
    // horizontal header.
    ModelSignalLog log(&model);
    emit gui().warningsUpdated(grid_warnings(AppContext().grid()));
    EXPECT_THAT(log.entries(), ElementsAre("header h 12 12"));
}

TEST_F(NodeGridModelTest, TheNameCellAsksTheGridToRenameTheNode) {
    NodeGridModel& model = modelAfter(nodes_script());
    for (int column = 0; column < 16; ++column)
        EXPECT_EQ(bool(model.flags(model.index(0, column)) & Qt::ItemIsEditable),
                  column == NODEGRIDCOLUMN_Name)
            << column;
    EXPECT_FALSE(model.flags(QModelIndex()) & Qt::ItemIsEditable);

    // An edit is accepted only for a non-empty name, in the Name column, under EditRole. Each
    // refused case breaks one of these conditions.
    struct Case {
        int column;
        QVariant value;
        int role;
        bool accepted;
    } cases[] = {
        {NODEGRIDCOLUMN_Name, "Stage", Qt::EditRole, true},
        {NODEGRIDCOLUMN_Name, "", Qt::EditRole, false},
        {NODEGRIDCOLUMN_Name, QVariant(), Qt::EditRole, false},
        {NODEGRIDCOLUMN_Address, "a7", Qt::EditRole, false},
        {NODEGRIDCOLUMN_Version, "7", Qt::EditRole, false},
        {NODEGRIDCOLUMN_Name, "Stage", Qt::DisplayRole, false},
        {NODEGRIDCOLUMN_Name, "Stage", Qt::UserRole, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("column " + std::to_string(c.column) + " role " + std::to_string(c.role));
        // The recorder's list is static and outlives a case, so it is emptied before each one;
        // otherwise the call of the accepted case would show up in the refused ones.
        ActionRecorder::calls().clear();
        ModelSignalLog log(&model);
        const QModelIndex index = model.index(row_of(model, 14), c.column);
        EXPECT_EQ(model.setData(index, c.value, c.role), c.accepted);
        if (c.accepted) {
            const std::string row = std::to_string(index.row());
            EXPECT_THAT(ActionRecorder::calls(), ElementsAre("rename_node 14 Stage"));
            EXPECT_THAT(log.entries(), ElementsAre("changed " + row + ",1 " + row + ",1 []"));
        } else {
            EXPECT_THAT(ActionRecorder::calls(), IsEmpty());
            EXPECT_THAT(log.entries(), IsEmpty());
        }
        // The name stays "Delta" even after the accepted edit: setData passes the request on and
        // does not store the text, and the recorder writes nothing to the catalogue.
        EXPECT_EQ(cell(14, NODEGRIDCOLUMN_Name).toString(), "Delta");
    }
    EXPECT_FALSE(model.setData(model.index(6, NODEGRIDCOLUMN_Name), "x", Qt::EditRole));
    EXPECT_FALSE(model.setData(QModelIndex(), "x", Qt::EditRole));
}

TEST_F(NodeGridModelTest, ANameTypedInTheRealGridShowsAfterTheDispatch) {
    // Passing nullptr replaces the recorder that SetUp installed with the real actions, so the
    // edit below reaches the catalogue. It has to happen before setData.
    model_set_grid_actions(nullptr);
    write(nodes_script());
    dispatch();
    gui().createModels();
    m_model.reset();
    NodeGridModel& model = *gui().nodeModel();
    // The grid's own node (this program), which the grid knows.
    const QModelIndex name = model.index(row_of(model, 1), NODEGRIDCOLUMN_Name);
    ASSERT_TRUE(name.isValid());
    const QString before = model.data(name, Qt::DisplayRole).toString();
    // If the node already had this name, the checks before and after the dispatch could not tell
    // old from new.
    ASSERT_NE(before, "Backstage");
    ASSERT_TRUE(model.setData(name, "Backstage", Qt::EditRole));
    EXPECT_EQ(model.data(name, Qt::DisplayRole).toString(), before) << "until the change notice";
    // The log starts after setData, which signals its own cell at once, so what it holds comes
    // from the dispatch. Contains is used because other signals may arrive along with the row's.
    ModelSignalLog log(&model);
    dispatch();
    EXPECT_THAT(log.entries(), ::testing::Contains(changed_rows(model, {1})));
    EXPECT_EQ(model.data(name, Qt::DisplayRole).toString(), "Backstage");
    // The sqlite3 tool reads the catalogue itself, which shows that the name was stored and not
    // just displayed; its output ends with a line break.
    EXPECT_EQ(sqlite3Query("SELECT name FROM nodes WHERE id = 1;"), "Backstage\n");
}

TEST_F(NodeGridModelTest, IdsComeThroughASortingProxy) {
    NodeGridModel& model = modelAfter(nodes_script());
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterRegularExpression("^a[1-5]$");
    proxy.setFilterKeyColumn(NODEGRIDCOLUMN_Address);
    proxy.sort(NODEGRIDCOLUMN_Name, Qt::DescendingOrder);
    // Gamma, Epsilon, Delta, Alpha, "" (node 12); the local node is filtered out.
    ASSERT_EQ(proxy.rowCount(), 5);
    // Descending by name puts the empty name of node 12 last. This order differs from that of the
    // ids, so an id taken from the proxy's row number would not match.
    const s64 expected[] = {13, 15, 14, 11, 12};
    // Column 9 is Latency, which has nothing to do with the id: the id can be read from any cell
    // of the row. An invalid index gives -1.
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(NodeGridModel::idFromIndex(proxy.index(row, 9)).value, expected[row]) << row;
    EXPECT_EQ(NodeGridModel::idFromIndex(QModelIndex()).value, -1);
    EXPECT_EQ(QString(model.data(model.index(0, 0), Qt::UserRole).metaType().name()),
              "qm::RecordId<qm::SCHEMATABLE_nodes>");
}

} // namespace
} // namespace qm::test
