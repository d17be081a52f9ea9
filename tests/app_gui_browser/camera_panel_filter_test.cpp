// The camera browser panel's filters: statuses, group and node, their options and the selection
// label.

#include "browser_fixture.h"

#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/core/string.h"

#include <QAction>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QToolButton>

#include <functional>
#include <memory>

namespace qm::test {
namespace {

// Every test here starts with the same cameras and nodes in place, and makes its own panel after
// that, because the panel reads the stored filter options when it is constructed. A test that
// wants a certain filter at start must set the option before making the panel.
class CameraFilterTest : public BrowserTest {
protected:
    void SetUp() override {
        BrowserTest::SetUp();
        // Six cameras, one per status; groups "A", "B", "b", none (NULL) and "" among them.
        const struct {
            const char* serial;
            // Null marks the camera without a group. It is seeded with "" like S5, and the script
            // below then turns it into NULL, so both forms of "no group" are covered.
            const char* group;
            CameraStatus status;
        } cameras[] = {{"S1", "A", CAMERASTATUS_Ready},        {"S2", "B", CAMERASTATUS_Busy},
                       {"S3", "b", CAMERASTATUS_Disconnected}, {"S4", nullptr, CAMERASTATUS_Lost},
                       {"S5", "", CAMERASTATUS_Error},         {"S6", "A", CAMERASTATUS_Absent}};
        for (const auto& camera : cameras) {
            SeedCamera seed;
            seed.serial = camera.serial;
            seed.group = camera.group ? camera.group : "";
            seed.status = camera.status;
            seedCamera(seed);
        }
        // The script below finds cameras by serial number, so their rows have to exist before it
        // runs; an UPDATE that matches no row would pass without an error.
        tick();
        // The seeder writes "" for a camera without a group; one camera has NULL. The nodes come from
        // another process, so the grid never takes them up (it would lose the cameras of network
        // nodes it cannot reach); the models read them again.
        sqlite3Script("UPDATE camera_metadata SET group_name = NULL WHERE camera_id = "
                      "(SELECT id FROM cameras WHERE serial_number = 'S4');"
                      "INSERT INTO nodes (address, name, is_network) VALUES ('10.77.0.2', 'Studio', 1), "
                      "('10.77.0.3', NULL, 1), ('10.77.0.4', '', 1), ('127.0.0.2', 'Local', 0);"
                      "UPDATE cameras SET node_id = (SELECT id FROM nodes WHERE name = 'Studio') "
                      "WHERE serial_number IN ('S1', 'S2');"
                      "UPDATE cameras SET node_id = (SELECT id FROM nodes WHERE name = 'Local') WHERE "
                      "serial_number = 'S3';");
        gui().cameraModel()->reload();
        gui().nodeModel()->reload();
    }

    // Returns the serial numbers the user would see, not those in the database. It reads the
    // table's own model, so a row that a filter holds back is missing from the result. Column 6
    // holds the serial number.
    static QStringList visibleSerials(CameraDBWidget* panel) {
        QStringList serials;
        const QAbstractItemModel* model = panel->findChild<QTableView*>("table")->model();
        for (int row = 0; row < model->rowCount(); ++row)
            serials.append(model->index(row, 6).data().toString());
        // Sorted so that the result does not depend on how the table is ordered. Expected lists
        // must therefore be written in ascending order too.
        serials.sort();
        return serials;
    }
    static QMenu* statusMenu(CameraDBWidget* panel) {
        return panel->findChild<QPushButton*>("buttonFilterStatus")->menu();
    }
    // Sets a status by the text of its menu entry. An entry already in the wanted state emits no
    // toggled signal, so nothing is applied again for it, and a text that matches no entry changes
    // nothing and reports nothing.
    static void setStatusChecked(CameraDBWidget* panel, const QString& status, bool checked) {
        for (QAction* action : statusMenu(panel)->actions())
            if (action->text() == status) action->setChecked(checked);
    }
};

// Each case stores three options, makes a panel, plays the user's picks if there are any, and
// compares the rows, the checked entries, the options written back and the texts of both combo
// boxes.
TEST_F(CameraFilterTest, StatusGroupAndNodeFiltersFollowTheirOptionsAndPicks) {
    struct Case {
        const char* what;
        const char* status; // stored before the panel is made
        const char* group;
        const char* node;
        std::function<void(CameraDBWidget*)> act; // the user's picks, may be empty
        // Sorted like the result of visibleSerials(), while the checked names below follow the
        // order of the menu.
        QStringList visible;
        QStringList checked;
        // The three stored values are the options after the picks, not the input above. They can
        // differ from it: the status "" becomes a list of five names as soon as the panel is made.
        const char* storedStatus;
        const char* storedGroup;
        const char* storedNode;
        // Kept apart from the stored group because the two may disagree: for the vanished group
        // "Gone" the option stays, while the combo box shows ALL.
        const char* groupShown;
        const char* nodeShown;
    };
    const QStringList allButAbsent = {"Ready", "Busy", "Disconnected", "Lost", "Error"};
    const QStringList all = {"Ready", "Busy", "Disconnected", "Lost", "Error", "Absent"};
    // The filters are combined. Group "A" holds S1 and S6, but S6 is Absent and that status is
    // unchecked, so the case expects S1 alone. A stored status list is rewritten in menu order:
    // "Lost,Ready,ready" comes back as "Ready,Lost", and the lower-case name adds nothing.
    const Case cases[] = {
        {"first start checks every status but Absent and stores them",
         "",
         "",
         "",
         {},
         {"S1", "S2", "S3", "S4", "S5"},
         allButAbsent,
         "Ready,Busy,Disconnected,Lost,Error",
         "",
         "",
         "ALL",
         "ALL"},
        {"a stored list checks exactly its names",
         "Lost,Ready,ready",
         "",
         "",
         {},
         {"S1", "S4"},
         {"Ready", "Lost"},
         "Ready,Lost",
         "",
         "",
         "ALL",
         "ALL"},
        {"none checked shows every camera and stores nothing",
         "",
         "",
         "",
         [](CameraDBWidget* panel) {
             // Absent starts unchecked, so these five leave the menu with nothing checked. That
             // lifts the status filter, which is why S6 appears as well. The option is then "",
             // the same value as on a first start, where a new panel checks the five again.
             for (const char* status : {"Ready", "Busy", "Disconnected", "Lost", "Error"})
                 setStatusChecked(panel, status, false);
         },
         {"S1", "S2", "S3", "S4", "S5", "S6"},
         {},
         "",
         "",
         "",
         "ALL",
         "ALL"},
        {"all checked shows every camera and stores all six",
         "Ready",
         "",
         "",
         [](CameraDBWidget* panel) {
             // Ready is already checked from the stored list, so these five complete the six.
             for (const char* status : {"Busy", "Disconnected", "Lost", "Error", "Absent"})
                 setStatusChecked(panel, status, true);
         },
         {"S1", "S2", "S3", "S4", "S5", "S6"},
         all,
         "Ready,Busy,Disconnected,Lost,Error,Absent",
         "",
         "",
         "ALL",
         "ALL"},
        {"a vanished group shows ALL with its filter off and keeps the option",
         "",
         "Gone",
         "",
         {},
         {"S1", "S2", "S3", "S4", "S5"},
         allButAbsent,
         "Ready,Busy,Disconnected,Lost,Error",
         "Gone",
         "",
         "ALL",
         "ALL"},
        {"a stored group filters at once",
         "",
         "A",
         "",
         {},
         {"S1"},
         allButAbsent,
         "Ready,Busy,Disconnected,Lost,Error",
         "A",
         "",
         "A",
         "ALL"},
        {"picking a group stores it",
         "",
         "",
         "",
         [](CameraDBWidget* panel) {
             // Group names are matched with their case: "b" lets S3 through but not S2, whose
             // group is "B".
             EXPECT_TRUE(pickInList(panel->findChild<QComboBox*>("comboCameraGroup"), "b"));
         },
         {"S3"},
         allButAbsent,
         "Ready,Busy,Disconnected,Lost,Error",
         "b",
         "",
         "b",
         "ALL"},
        {"picking ALL stores an empty group and turns its filter off",
         "",
         "B",
         "",
         [](CameraDBWidget* panel) {
             // What gets stored is "", not the text ALL. With the group filter off, S4 (NULL) and
             // S5 ("") are visible again, which no named group would show.
             EXPECT_TRUE(pickInList(panel->findChild<QComboBox*>("comboCameraGroup"), "ALL"));
         },
         {"S1", "S2", "S3", "S4", "S5"},
         allButAbsent,
         "Ready,Busy,Disconnected,Lost,Error",
         "",
         "",
         "ALL",
         "ALL"},
        {"a stored node filters at once",
         "",
         "",
         "Studio",
         {},
         {"S1", "S2"},
         allButAbsent,
         "Ready,Busy,Disconnected,Lost,Error",
         "",
         "Studio",
         "ALL",
         "Studio"},
        {"a local node's name filters nothing",
         "",
         "",
         "Local",
         {},
         {"S1", "S2", "S3", "S4", "S5"},
         allButAbsent,
         "Ready,Busy,Disconnected,Lost,Error",
         "",
         "Local",
         "ALL",
         "ALL"},
        {"picking ALL in the node filter stores an empty node",
         "",
         "",
         "Studio",
         [](CameraDBWidget* panel) {
             // Turning the node filter off brings back S3, whose node is local, as well as S4 and
             // S5, which have no node at all.
             EXPECT_TRUE(pickInList(panel->findChild<QComboBox*>("comboNode"), "ALL"));
         },
         {"S1", "S2", "S3", "S4", "S5"},
         allButAbsent,
         "Ready,Busy,Disconnected,Lost,Error",
         "",
         "",
         "ALL",
         "ALL"},
    };
    for (const Case& c : cases) {
        // The checks below don't stop the loop when they fail, so the trace is what tells which
        // case a failure belongs to.
        SCOPED_TRACE(c.what);
        // All three options are set in each round, even to "", because the panel writes to them
        // and the values left by one case would otherwise reach the next.
        options().cameradbFilterStatus = c.status;
        options().cameradbFilterGroup = c.group;
        options().cameradbFilterNode = c.node;
        // Read before the panel exists, since the constructor itself is expected to move the stamp
        // on.
        const u64 before = stamp();
        auto panel = std::make_unique<CameraDBWidget>();
        EXPECT_GT(stamp(), before) << "construction stores the status filter and applies";
        // Calling an empty std::function throws, so cases without picks have to be skipped here.
        if (c.act) c.act(panel.get());
        // On a failure the statuses in the database are printed, which shows whether the data or
        // the filter is off.
        EXPECT_EQ(visibleSerials(panel.get()), c.visible)
            << sqlite3Query("SELECT serial_number, status FROM cameras ORDER BY serial_number;");
        EXPECT_EQ(checkedTexts(statusMenu(panel.get())), c.checked);
        // Compares the characters; a plain EXPECT_EQ on C strings would compare their addresses.
        EXPECT_STREQ(string_cstr(options().cameradbFilterStatus), c.storedStatus);
        EXPECT_STREQ(string_cstr(options().cameradbFilterGroup), c.storedGroup);
        EXPECT_STREQ(string_cstr(options().cameradbFilterNode), c.storedNode);
        EXPECT_EQ(panel->findChild<QComboBox*>("comboCameraGroup")->currentText(), c.groupShown);
        EXPECT_EQ(panel->findChild<QComboBox*>("comboNode")->currentText(), c.nodeShown);
    }
}

TEST_F(CameraFilterTest, FilterCombosOfferOnlyNamedGroupsAndNamedNetworkNodes) {
    auto panel = std::make_unique<CameraDBWidget>();
    EXPECT_EQ(menuTexts(statusMenu(panel.get())),
              QStringList({"Ready", "Busy", "Disconnected", "Lost", "Error", "Absent"}));
    QList<int> data;
    for (QAction* action : statusMenu(panel.get())->actions())
        data.append(action->data().toInt());
    // In menu order: Ready 3, Busy 4, Disconnected 2, Lost 1, Error 5, Absent 0. An entry's
    // position is thus not its value, and code that needs the status must read the action's data.
    EXPECT_EQ(data, QList<int>({3, 4, 2, 1, 5, 0}));
    auto* groups = panel->findChild<QComboBox*>("comboCameraGroup");
    auto* nodes = panel->findChild<QComboBox*>("comboNode");
    // "A" is listed once although two cameras carry it. The NULL and "" groups get no entry, and
    // "B" and "b" stay separate, capitals first.
    EXPECT_EQ(items(groups), QStringList({"ALL", "A", "B", "b"}));
    // Of the four nodes Studio alone has a name and is a network node: two others have a NULL or
    // empty name, and Local is not a network node.
    EXPECT_EQ(items(nodes), QStringList({"ALL", "Studio"}));
    EXPECT_EQ(groups->itemData(0).toString(), QString(""));
    // An invalid QVariant also converts to an empty string, so the check above would pass for an
    // entry without data. This one proves that ALL really carries "".
    EXPECT_TRUE(groups->itemData(0).isValid());
    EXPECT_EQ(groups->itemData(3).toString(), QString("b"));
}

TEST_F(CameraFilterTest, AVanishedGroupThatReturnsLeavesTheCurrentEntry) {
    options().cameradbFilterGroup = "Gone";
    auto panel = std::make_unique<CameraDBWidget>();
    auto* groups = panel->findChild<QComboBox*>("comboCameraGroup");
    EXPECT_EQ(groups->currentText(), "ALL");
    // Taken after the panel is made, because construction moves the stamp too and would hide what
    // the refill does.
    const u64 before = stamp();

    SeedCamera camera;
    camera.serial = "S7";
    camera.group = "Gone";
    seedCamera(camera);
    tick();
    EXPECT_EQ(items(groups), QStringList({"ALL", "A", "B", "Gone", "b"}));
    EXPECT_EQ(groups->currentText(), "ALL") << "a refill keeps the current entry, not the option";
    EXPECT_STREQ(string_cstr(options().cameradbFilterGroup), "Gone");
    EXPECT_EQ(stamp(), before) << "a refill writes nothing";
    // S7 appears beside the others, so the group filter is still off even though the option names
    // S7's group.
    EXPECT_EQ(visibleSerials(panel.get()), QStringList({"S1", "S2", "S3", "S4", "S5", "S7"}));

    // A node renamed elsewhere: the node filter follows the catalogue's notice.
    ASSERT_TRUE(writer().execute("UPDATE nodes SET name = 'Annex' WHERE name = 'Studio';"));
    tick();
    EXPECT_EQ(items(panel->findChild<QComboBox*>("comboNode")), QStringList({"ALL", "Annex"}));
}

// A rig coming up brings a metadata row for every camera, and nodes, in one tick: each list is
// refilled (and the cameras filtered) once, when the tick ends, with every new name.
TEST_F(CameraFilterTest, TheRowsOfOneTickRefillEachListOnceWhenTheTickEnds) {
    auto panel = std::make_unique<CameraDBWidget>();
    auto* groups = panel->findChild<QComboBox*>("comboCameraGroup");
    auto* nodes = panel->findChild<QComboBox*>("comboNode");
    // Emptying the list to fill it again removes its rows, so the number of these signals stands
    // for the number of refills. Comparing the texts alone could not tell one refill from three.
    QSignalSpy groupRefills(groups->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy nodeRefills(nodes->model(), &QAbstractItemModel::rowsRemoved);
    int address = 10;
    for (const std::string group : {"C", "D", "E"}) {
        ASSERT_TRUE(
            writer().execute("UPDATE camera_metadata SET group_name = '" + group +
                             "' WHERE camera_id = (SELECT id FROM cameras WHERE serial_number = 'S5');"));
        // Each change is dispatched by itself, with the tick left open until tickEnd is emitted
        // below. A tick() here would end it and allow a refill per change.
        dispatch();
        ASSERT_TRUE(writer().execute("INSERT INTO nodes (address, name, is_network) VALUES ('10.77.0." +
                                     std::to_string(address++) + "', 'N" + group + "', 1);"));
        dispatch();
    }
    EXPECT_EQ(items(groups), QStringList({"ALL", "A", "B", "b"})) << "refilled before the tick ended";
    // The texts would look the same after a refill too early to see a change, so the signal count
    // is checked as well.
    EXPECT_EQ(groupRefills.count(), 0);

    emit gui().tickEnd();
    // The three updates all moved the same camera, S5, from "" through "C" and "D" to "E". Just
    // the last name is left when the list is read, whereas the three nodes are rows of their own
    // and all appear.
    EXPECT_EQ(items(groups), QStringList({"ALL", "A", "B", "E", "b"}));
    EXPECT_EQ(items(nodes), QStringList({"ALL", "NC", "ND", "NE", "Studio"}));
    EXPECT_EQ(groupRefills.count(), 1);
    EXPECT_EQ(nodeRefills.count(), 1);
    // Gives a refill that was posted to the event loop the chance to run, so that a second one
    // would be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(groupRefills.count(), 1) << "a refill was left to run again";
    EXPECT_EQ(nodeRefills.count(), 1);
}

TEST_F(CameraFilterTest, AnotherProcessesChangesShowOnlyAfterRefresh) {
    auto panel = std::make_unique<CameraDBWidget>();
    // S6 starts out Absent, a status a new panel leaves unchecked. Once it is Ready the same
    // filter lets it through, so nothing but the reread decides whether it shows.
    EXPECT_FALSE(visibleSerials(panel.get()).contains("S6"));
    sqlite3Script("UPDATE cameras SET status = 'Ready' WHERE serial_number = 'S6';");
    tick();
    EXPECT_FALSE(visibleSerials(panel.get()).contains("S6")) << "the other process's write is never reported";
    // The refresh button makes the panel read the table again, which needs no notice of the
    // change.
    panel->findChild<QToolButton*>("buttonRefresh")->click();
    EXPECT_TRUE(visibleSerials(panel.get()).contains("S6"));
}

TEST_F(CameraFilterTest, SelectionLabelCountsTheRowsLetThroughAndTheSelectedRows) {
    for (int i = 0; i < 7; ++i) {
        SeedCamera camera;
        camera.serial = "T" + std::to_string(i);
        seedCamera(camera);
    }
    tick();
    auto panel = std::make_unique<CameraDBWidget>();
    auto* label = panel->findChild<QLabel*>("labelSelection");
    // Seven new cameras and five of the six from SetUp() make 12; S6 is Absent and isn't counted,
    // because the label counts rows after filtering.
    EXPECT_EQ(label->text(), "12 camera(s), 0 selected");
    auto* table = panel->findChild<QTableView*>("table");
    // The rows are in order of serial number, so these are S1, S5 and T4. Select without Clear
    // adds each row to those already selected, and Rows extends the one index to its whole row.
    for (int row : {0, 4, 9})
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(label->text(), "12 camera(s), 3 selected");
    auto* actions = panel->findChild<Actions*>();
    EXPECT_EQ(actions->cameraSelection().mode, CAMERASELECTION_Multiple)
        << "the commands act on the selected rows";

    // A selected camera that leaves the filter (row 4 is S5, the Error camera) leaves the selection.
    setStatusChecked(panel.get(), "Error", false);
    // One row fewer on both sides: 12 - 1 shown and 3 - 1 selected. S1 and T4 keep their selection
    // although T4 has moved up a row.
    EXPECT_EQ(label->text(), "11 camera(s), 2 selected");
}

TEST_F(CameraFilterTest, FilterButtonShowsTheBarAndHideFiltersStoresItHidden) {
    auto panel = std::make_unique<CameraDBWidget>();
    // A child widget reports isVisible() as false as long as its window is hidden, so without this
    // the bar could never be seen to appear.
    panel->show();
    auto* bar = panel->findChild<QWidget*>("filterBar");
    auto* button = panel->findChild<QToolButton*>("buttonFilters");
    EXPECT_FALSE(bar->isVisible());
    u64 before = stamp();
    button->click();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(options().cameradbShowFilters);
    EXPECT_GT(stamp(), before);
    // Read again so that the last check measures hideFilters() and not the click before it.
    before = stamp();
    panel->hideFilters();
    EXPECT_FALSE(bar->isVisible());
    // The button has to follow the bar. If it stayed checked, the next click would uncheck it
    // instead of showing the filters.
    EXPECT_FALSE(button->isChecked());
    EXPECT_FALSE(options().cameradbShowFilters);
    EXPECT_GT(stamp(), before);
}

} // namespace
} // namespace qm::test
