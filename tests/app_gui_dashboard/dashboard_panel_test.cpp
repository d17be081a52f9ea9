// The dashboard panel's filter bar and options, offscreen: the status menu and its option, the group
// and node choices from the catalogue, the sort field, the buttons' options (each write followed by
// optionsChanged), the filter bar and the per-tick redraw connection.

#include "dashboard_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/core/string.h"
#include "support/stringtext.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <set>

namespace qm::test {
namespace {

// The names come in menu order, not in the order they were checked, which is also the order the
// filterStatus option is written in.
QStringList checked_statuses(const DashboardWidget& panel) {
    QStringList names;
    for (QAction* action : panel.statusMenu()->actions())
        if (action->isChecked()) names.append(action->text());
    return names;
}

// Joins each entry's text and data as "text=data". The entry for no filter therefore reads "ALL=",
// with empty data, and would differ from a group that happened to be called ALL.
QStringList combo_items(QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items.append(combo->itemText(i) + "=" + combo->itemData(i).toString());
    return items;
}

class DashboardPanel : public DashboardBench {
protected:
    // One camera of every status, named after it.
    void seedEveryStatus() {
        // Listed in the order of the status menu. The serials become S1 to S6 in this order, and
        // the tick-refill test finds its cameras by S1, S2 and S3.
        const CameraStatus statuses[] = {CAMERASTATUS_Ready, CAMERASTATUS_Busy,  CAMERASTATUS_Disconnected,
                                         CAMERASTATUS_Lost,  CAMERASTATUS_Error, CAMERASTATUS_Absent};
        int serial = 1;
        for (CameraStatus status : statuses) {
            SeedCamera camera;
            camera.serial = "S" + std::to_string(serial++);
            camera.name = text_of(CameraStatus_to_string(status));
            camera.status = status;
            seedCamera(camera);
        }
        // The tick comes after the last camera, so the models take up all six before a panel is
        // made.
        tick();
    }
    // A set, so tests of the filter do not depend on the sort order of the grid.
    std::set<std::string> shownNames() const {
        std::set<std::string> names;
        for (const QString& name : column(CAMERAGRIDCOLUMN_Name))
            names.insert(name.toStdString());
        return names;
    }
};

// The option is left empty by SetUp. Building the panel checks the five default statuses and
// writes them back, so the option is no longer empty afterwards.
TEST_F(DashboardPanel, AnEmptyStatusOptionChecksEveryStatusButAbsent) {
    seedEveryStatus();
    DashboardWidget& panel = makePanel();
    EXPECT_EQ(checked_statuses(panel), QStringList({"Ready", "Busy", "Disconnected", "Lost", "Error"}));
    EXPECT_EQ(text_of(options().filterStatus), "Ready,Busy,Disconnected,Lost,Error");
    EXPECT_EQ(shownNames(), (std::set<std::string>{"Ready", "Busy", "Disconnected", "Lost", "Error"}));
    // The menu holds the six statuses in order, each with its status value.
    const QList<QAction*> actions = panel.statusMenu()->actions();
    // Stops the test on a wrong count, because the loop below indexes six actions.
    ASSERT_EQ(actions.size(), 6);
    // The numbers belong to Ready, Busy, Disconnected, Lost, Error and Absent in turn. They are
    // not ascending, so an action's position cannot stand in for its status value.
    const int values[] = {3, 4, 2, 1, 5, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(actions[i]->data().toInt(), values[i]) << actions[i]->text().toStdString();
}

// An empty option has two meanings. In a running panel it means that nothing is checked and
// nothing is filtered out; when a panel is built it means that the five defaults are to be
// checked.
TEST_F(DashboardPanel, AllOrNoStatusCheckedShowsEveryCamera) {
    seedEveryStatus();
    DashboardWidget& panel = makePanel();
    const std::set<std::string> all{"Ready", "Busy", "Disconnected", "Lost", "Error", "Absent"};

    // Each setChecked that changes an action updates the option and the filter, so the list
    // shrinks one status at a time until it is empty.
    for (QAction* action : panel.statusMenu()->actions())
        action->setChecked(false);
    EXPECT_EQ(text_of(options().filterStatus), "");
    EXPECT_EQ(shownNames(), all);

    for (QAction* action : panel.statusMenu()->actions())
        action->setChecked(true);
    EXPECT_EQ(text_of(options().filterStatus), "Ready,Busy,Disconnected,Lost,Error,Absent");
    EXPECT_EQ(shownNames(), all);

    // The next start with an empty option checks the five again.
    from_qstring(QString(), options().filterStatus);
    // makePanel destroys the first panel, so the reference panel is no longer valid from here on.
    DashboardWidget& again = makePanel();
    EXPECT_EQ(checked_statuses(again).size(), 5);
}

// The saved text is split at commas and compared with the status names; the panel then writes back
// only what matched.
TEST_F(DashboardPanel, ASavedStatusListIsMatchedExactly) {
    seedEveryStatus();
    struct Case {
        const char* saved;
        QStringList checked;
        const char* stored;
    };
    // "ready,Busy" checks Busy alone and is stored as "Busy". "Nothing" is not empty, so the five
    // defaults are not applied; it matches no status, and an empty list is stored.
    const Case cases[] = {
        {"Busy,Lost", {"Busy", "Lost"}, "Busy,Lost"},
        {"Lost,Busy", {"Busy", "Lost"}, "Busy,Lost"}, // written back in menu order
        {"ready,Busy", {"Busy"}, "Busy"},             // case-sensitive
        {",Error,", {"Error"}, "Error"},              // empty parts match nothing
        {"Nothing", {}, ""},
    };
    for (const Case& c : cases) {
        from_qstring(QString::fromLatin1(c.saved), options().filterStatus);
        DashboardWidget& panel = makePanel();
        EXPECT_EQ(checked_statuses(panel), c.checked) << c.saved;
        EXPECT_EQ(text_of(options().filterStatus), c.stored) << c.saved;
    }
    // The loop looked only at the menu and the option. This last panel shows that a saved list
    // also filters the rows from the start.
    from_qstring(QStringLiteral("Busy,Lost"), options().filterStatus);
    makePanel();
    EXPECT_EQ(shownNames(), (std::set<std::string>{"Busy", "Lost"}));
}

TEST_F(DashboardPanel, GroupChoicesComeFromTheCatalogueAndAVanishedGroupFiltersNothing) {
    // The cameras become cam1 to cam4 in this order. Alpha occurs twice and cam3 has no group, so
    // the choices must be sorted, list a name once and leave out the empty one.
    const char* groups[] = {"Beta", "Alpha", "", "Alpha"};
    int serial = 1;
    for (const char* group : groups) {
        SeedCamera camera;
        camera.serial = "G" + std::to_string(serial);
        camera.name = "cam" + std::to_string(serial++);
        camera.group = group;
        seedCamera(camera);
    }
    tick();
    // Set before the panel is built, since the saved group is looked up among the choices at that
    // point.
    from_qstring(QStringLiteral("Alpha"), options().filterGroup);
    makePanel();
    QComboBox* combo = child<QComboBox>("comboCameraGroup");
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo_items(combo), QStringList({"ALL=", "Alpha=Alpha", "Beta=Beta"}));
    EXPECT_EQ(combo->currentText(), "Alpha");
    EXPECT_EQ(column(CAMERAGRIDCOLUMN_Group), QStringList({"Alpha", "Alpha"}));

    // Renaming the group refills the combo: the saved name is gone, so "ALL" shows every camera,
    // and the option keeps the old name.
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    // execute ends with a tick, so the refill has already happened when the next line reads the
    // combo.
    execute("UPDATE camera_metadata SET group_name = 'Gamma' WHERE group_name = 'Alpha'");
    EXPECT_EQ(combo_items(combo), QStringList({"ALL=", "Beta=Beta", "Gamma=Gamma"}));
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(column(CAMERAGRIDCOLUMN_Name).size(), 4);
    // Keeping the name lets the same group be chosen again if it returns, as the node test below
    // shows for nodes.
    EXPECT_EQ(text_of(options().filterGroup), "Alpha");
    EXPECT_EQ(changed.count(), 0) << "a refill writes no option";

    // The operator's pick filters and is stored.
    combo->setCurrentIndex(combo->findText("Beta"));
    EXPECT_EQ(column(CAMERAGRIDCOLUMN_Name), QStringList({"cam1"}));
    EXPECT_EQ(text_of(options().filterGroup), "Beta");
    EXPECT_TRUE(options().filterByGroup);
    EXPECT_EQ(changed.count(), 1);
    // Choosing ALL clears the stored name and switches filterByGroup off, in one announced write.
    combo->setCurrentIndex(0);
    EXPECT_EQ(text_of(options().filterGroup), "");
    EXPECT_FALSE(options().filterByGroup);
    EXPECT_EQ(column(CAMERAGRIDCOLUMN_Name).size(), 4);
    EXPECT_EQ(changed.count(), 2);
}

// A rig coming up brings a metadata row for every camera, and nodes, in one tick: each choice list
// is refilled (and the cameras filtered) once, when the tick ends, with every new name.
TEST_F(DashboardPanel, TheRowsOfOneTickRefillEachChoiceListOnceWhenTheTickEnds) {
    seedEveryStatus();
    makePanel();
    QComboBox* groups = child<QComboBox>("comboCameraGroup");
    QComboBox* nodes = child<QComboBox>("comboNode");
    ASSERT_TRUE(groups && nodes);
    EXPECT_EQ(combo_items(groups), QStringList({"ALL="}));
    EXPECT_EQ(combo_items(nodes), QStringList({"ALL="}));
    // A refill removes the old entries together, so one rowsRemoved on the combo's model counts as
    // one refill. The spies are made after the panel, so its first filling is not counted.
    QSignalSpy groupRefills(groups->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy nodeRefills(nodes->model(), &QAbstractItemModel::rowsRemoved);

    int serial = 1;
    // Each round changes one metadata row and adds one node, and dispatch hands each change on
    // without ending the tick. The panel thus hears of six changes before tickEnd.
    for (const std::string name : {"Left", "Right", "Top"}) {
        const std::string number = std::to_string(serial++);
        ASSERT_TRUE(writer().execute("UPDATE camera_metadata SET group_name = '" + name +
                                     "' WHERE camera_id = (SELECT id FROM cameras WHERE serial_number = 'S" +
                                     number + "');"));
        dispatch();
        ASSERT_TRUE(writer().execute("INSERT INTO nodes (address, name, is_network) VALUES ('10.0.1." +
                                     number + "', '" + name + "', 1);"));
        dispatch();
    }
    EXPECT_EQ(combo_items(groups), QStringList({"ALL="})) << "refilled before the tick ended";
    EXPECT_EQ(groupRefills.count(), 0);

    // Emitted by hand in place of a full tick, so the refill can be tied to this signal alone.
    emit gui().tickEnd();
    EXPECT_EQ(combo_items(groups), QStringList({"ALL=", "Left=Left", "Right=Right", "Top=Top"}));
    EXPECT_EQ(combo_items(nodes), QStringList({"ALL=", "Left=Left", "Right=Right", "Top=Top"}));
    EXPECT_EQ(groupRefills.count(), 1);
    EXPECT_EQ(nodeRefills.count(), 1);
    // A refill still queued in the event loop would run here and raise the counts to 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(groupRefills.count(), 1) << "a refill was left to run again";
    EXPECT_EQ(nodeRefills.count(), 1);

    // A change made outside a tick is taken up when the event loop runs.
    ASSERT_TRUE(writer().execute("UPDATE camera_metadata SET group_name = 'Back' WHERE group_name = 'Top';"));
    dispatch();
    // No tickEnd follows this change, so the event loop has to bring the refill. Top had a single
    // camera, so its name disappears and Back sorts in first.
    QCoreApplication::processEvents();
    EXPECT_EQ(combo_items(groups), QStringList({"ALL=", "Back=Back", "Left=Left", "Right=Right"}));
}

TEST_F(DashboardPanel, OnlyNetworkNodesAreNodeChoices) {
    // One row for each rule: local is not a network node, two network nodes have an empty or NULL
    // name, and north and east qualify. They are inserted out of order to show that the choices
    // are sorted.
    execute("INSERT INTO nodes (address, name, is_network) VALUES ('10.0.0.2', 'north', 1), "
            "('10.0.0.3', 'local', 0), ('10.0.0.4', '', 1), ('10.0.0.5', NULL, 1), ('10.0.0.6', 'east', 1)");
    from_qstring(QStringLiteral("local"), options().filterNode);
    makePanel();
    QComboBox* combo = child<QComboBox>("comboNode");
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo_items(combo), QStringList({"ALL=", "east=east", "north=north"}));
    EXPECT_EQ(combo->currentIndex(), 0) << "a saved name that is not a choice shows ALL";
    EXPECT_EQ(text_of(options().filterNode), "local");

    // Turning local into a network node makes the saved name a valid choice. The refill then
    // selects it without any action by the user.
    execute("UPDATE nodes SET is_network = 1 WHERE name = 'local'");
    EXPECT_EQ(combo_items(combo), QStringList({"ALL=", "east=east", "local=local", "north=north"}));
    EXPECT_EQ(combo->currentText(), "local") << "the saved name is chosen once it exists";
}

// Node is not among the sort choices, so it stands for an option value the combo cannot show. The
// panel then falls back to Status but leaves the stored text alone.
TEST_F(DashboardPanel, AnUnknownSortFieldSortsByStatus) {
    const CameraStatus statuses[] = {CAMERASTATUS_Ready, CAMERASTATUS_Busy, CAMERASTATUS_Error};
    int serial = 1;
    for (CameraStatus status : statuses) {
        SeedCamera camera;
        camera.serial = "T" + std::to_string(serial);
        camera.name = "cam" + std::to_string(serial++);
        camera.status = status;
        seedCamera(camera);
    }
    tick();
    struct Case {
        const char* field;
        bool reverse;
        const char* shown;
        QStringList order;
    };
    // Status sorts by its text, giving Busy, Error, Ready; by number it would be Ready 3, Busy 4,
    // Error 5. The reverse flag still applies to the fallback. Sorting by name in reverse gives
    // cam3, cam2, cam1, which are Error, Busy and Ready.
    const Case cases[] = {
        {"Node", false, "Status", {"Busy", "Error", "Ready"}},
        {"Node", true, "Status", {"Ready", "Error", "Busy"}},
        {"status", false, "Status", {"Busy", "Error", "Ready"}},
        {"Name", true, "Name", {"Error", "Busy", "Ready"}},
    };
    for (const Case& c : cases) {
        // Both options are read when the panel is built, so each case sets them first and makes a
        // new panel.
        from_qstring(QString::fromLatin1(c.field), options().sortField);
        options().reverseSort = c.reverse;
        makePanel();
        QComboBox* combo = child<QComboBox>("comboSortBy");
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->currentText(), c.shown) << c.field;
        EXPECT_EQ(column(CAMERAGRIDCOLUMN_Status), c.order) << c.field << " reverse " << c.reverse;
        EXPECT_EQ(text_of(options().sortField), c.field) << "the option is not written at start";
    }
    QComboBox* combo = child<QComboBox>("comboSortBy");
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i)
        entries.append(combo->itemText(i) + "=" + combo->itemData(i).toString());
    // The data values have gaps (3, 7 and 8 do not occur), so an entry's index is not its data:
    // Batch is at index 6 but carries 9.
    EXPECT_EQ(entries,
              QStringList({"Status=0", "Name=1", "Group=2", "Make=4", "Model=5", "Serial=6", "Batch=9"}));
}

TEST_F(DashboardPanel, EveryOptionWriteIsFollowedByOptionsChanged) {
    DashboardWidget& panel = makePanel();
    // Made after the panel, because building one already emits optionsChanged once for the status
    // filter.
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<bool()> written;
    };
    // The steps run in order on one panel and build on the defaults from SetUp: info and
    // highlights start on, filters and reverse start off. Index 6 of the sort combo is Batch, and
    // action 0 of the menu is Ready, so toggling it leaves the other four defaults.
    const Step steps[] = {
        {"info", [&] { child<QToolButton>("buttonInfo")->click(); }, [] { return !options().showInfo; }},
        {"highlights", [&] { child<QToolButton>("buttonHighlights")->click(); },
         [] { return !options().highlightWarnings; }},
        {"filters", [&] { child<QToolButton>("buttonFilters")->click(); },
         [] { return options().showFilters; }},
        {"sort field", [&] { child<QComboBox>("comboSortBy")->setCurrentIndex(6); },
         [] { return text_of(options().sortField) == "Batch"; }},
        {"reverse", [&] { child<QCheckBox>("checkReverseSort")->click(); },
         [] { return options().reverseSort; }},
        {"status", [&] { panel.statusMenu()->actions()[0]->toggle(); },
         [] { return text_of(options().filterStatus) == "Busy,Disconnected,Lost,Error"; }},
    };
    // The spy is shared by all steps, so a write announced twice or not at all fails at the step
    // that caused it.
    int expected = 0;
    for (const Step& step : steps) {
        step.act();
        ++expected;
        EXPECT_TRUE(step.written()) << step.what;
        EXPECT_EQ(changed.count(), expected) << step.what;
    }
    // The panel was never shown, so isVisible would be false in any case. isHidden tells whether
    // the bar itself is set to be hidden.
    EXPECT_FALSE(child<QWidget>("filterBar")->isHidden()) << "Show Filters shows the bar";
}

TEST_F(DashboardPanel, TheFormMatchesItsOptionsAtStart) {
    options().showInfo = false;
    options().highlightWarnings = true;
    options().showFilters = true;
    // Made before the panel, so that signals sent while it is being built are counted.
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    makePanel();
    EXPECT_FALSE(child<QToolButton>("buttonInfo")->isChecked());
    EXPECT_TRUE(child<QToolButton>("buttonHighlights")->isChecked());
    EXPECT_TRUE(child<QToolButton>("buttonFilters")->isChecked());
    EXPECT_FALSE(child<QWidget>("filterBar")->isHidden());
    EXPECT_EQ(child<QToolButton>("buttonInfo")->toolTip(), "Show Info");
    // Only the status filter writes its option back at start.
    EXPECT_EQ(changed.count(), 1);
    // Setting the buttons to match the options must not write back through their handlers.
    EXPECT_FALSE(options().showInfo);
    EXPECT_TRUE(options().showFilters);
}

TEST_F(DashboardPanel, LayoutResetHidesTheFiltersOnce) {
    options().showFilters = true;
    DashboardWidget& panel = makePanel();
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    panel.hideFilters();
    EXPECT_FALSE(child<QToolButton>("buttonFilters")->isChecked());
    EXPECT_TRUE(child<QWidget>("filterBar")->isHidden());
    EXPECT_FALSE(options().showFilters);
    EXPECT_EQ(changed.count(), 1);
    // The button is already unchecked, so the second call causes no toggle and hence no write or
    // signal.
    panel.hideFilters();
    EXPECT_EQ(changed.count(), 1) << "an unchecked button changes nothing";
}

TEST_F(DashboardPanel, PhotoSavedRecordsTheTimeOfItsCamera) {
    SeedCamera seed;
    const CameraId cameraId = seedCamera(seed);
    tick();
    // The photo ids used below rest on the insertion order into an empty table: u1 is 1 and has
    // the camera, u2 is 2 and has none.
    execute("INSERT INTO photos (uuid, camera_id, name) VALUES ('u1', " + std::to_string(cameraId.value) +
            ", 'a.jpg'), ('u2', NULL, 'b.jpg')");
    DashboardWidget& panel = makePanel();
    const u64 before = time_ticks();
    panel.handlePhotoSaved(PhotoId(2));  // no camera
    panel.handlePhotoSaved(PhotoId(77)); // no such photo
    // Zero means that no photo has been recorded for the camera. It is checked before photo 1 is
    // handled, so neither of the two calls above may have left a time.
    EXPECT_EQ(panel.photoSavedTicks(cameraId), 0u);
    panel.handlePhotoSaved(PhotoId(1));
    // Equality is allowed because the clock may not have advanced since before was read.
    EXPECT_GE(panel.photoSavedTicks(cameraId), before);
}

// The connection needs three things at once: a visible panel, live view or warning highlights
// switched on, and at least one camera row. The test takes them away and gives them back one at a
// time, calling updateTickConnection after each change it makes by hand.
TEST_F(DashboardPanel, TickRedrawFollowsVisibilityAndTheTwoOptions) {
    options().showLiveview = false;
    options().highlightWarnings = true;
    SeedCamera seed;
    const CameraId cameraId = seedCamera(seed);
    tick();
    DashboardWidget& panel = makePanel();
    panel.updateTickConnection();
    EXPECT_FALSE(panel.tickConnected()) << "a hidden panel";
    panel.show();
    panel.updateTickConnection();
    EXPECT_TRUE(panel.tickConnected());
    // No updateTickConnection follows here, so the hide itself must drop the connection.
    panel.hide(); // the hide event drops it
    EXPECT_FALSE(panel.tickConnected());
    panel.show();
    panel.updateTickConnection();
    EXPECT_TRUE(panel.tickConnected());
    options().highlightWarnings = false;
    panel.updateTickConnection();
    EXPECT_FALSE(panel.tickConnected()) << "both options off";
    // Highlights stay off, so either option is enough by itself.
    options().showLiveview = true;
    panel.updateTickConnection();
    EXPECT_TRUE(panel.tickConnected()) << "live view alone";
    // The metadata row refers to the camera, so it is deleted first.
    execute("DELETE FROM camera_metadata WHERE camera_id = " + std::to_string(cameraId.value));
    execute("DELETE FROM cameras WHERE id = " + std::to_string(cameraId.value));
    // Makes sure the filter model is really empty, as the next expectation depends on it.
    ASSERT_EQ(panel.filterModel()->rowCount(), 0);
    panel.updateTickConnection();
    EXPECT_FALSE(panel.tickConnected()) << "no camera shown: nothing moves";
    seedCamera(seed);
    tick();
    ASSERT_EQ(panel.filterModel()->rowCount(), 1);
    panel.updateTickConnection();
    EXPECT_TRUE(panel.tickConnected()) << "a camera again";
}

// cameraRows keeps what it has read for a camera, and the row signals must make it read again. The
// test changes the catalogue in steps and compares the rows with what each step should have left.
TEST_F(DashboardPanel, KeptCatalogueRowsFollowTheRowSignals) {
    SeedCamera seedA;
    seedA.serial = "A1";
    seedA.name = "north";
    const CameraId a = seedCamera(seedA);
    SeedCamera seedB;
    seedB.serial = "B1";
    const CameraId b = seedCamera(seedB);
    tick();
    DashboardWidget& panel = makePanel();
    const std::string idA = std::to_string(a.value);
    EXPECT_EQ(panel.cameraRows(a).camera.status, CAMERASTATUS_Ready);
    // Zero stands for a camera without photos.
    EXPECT_EQ(panel.cameraRows(a).lastPhoto, 0);

    struct Case {
        std::string sql;
        CameraStatus status;
        const char* photo;    // name of the newest photo, "" for none
        const char* metadata; // metadata name, read with a photo
    };
    // The cases run in order and each starts from what the last one left. Metadata stays empty
    // until the first photo exists. Deleting p2 makes p1 the newest again, by then named b.jpg.
    const Case cases[] = {
        {"UPDATE cameras SET status = 'Busy' WHERE id = " + idA, CAMERASTATUS_Busy, "", ""},
        {"INSERT INTO photos (uuid, camera_id, name) VALUES ('p1', " + idA + ", 'a.jpg')", CAMERASTATUS_Busy,
         "a.jpg", "north"},
        {"UPDATE photos SET name = 'b.jpg' WHERE uuid = 'p1'", CAMERASTATUS_Busy, "b.jpg", "north"},
        {"UPDATE camera_metadata SET name = 'south' WHERE camera_id = " + idA, CAMERASTATUS_Busy, "b.jpg",
         "south"},
        {"INSERT INTO photos (uuid, camera_id, name) VALUES ('p2', " + idA + ", 'c.jpg')", CAMERASTATUS_Busy,
         "c.jpg", "south"},
        {"DELETE FROM photos WHERE uuid = 'p2'", CAMERASTATUS_Busy, "b.jpg", "south"},
        // Another camera's change leaves the rows as they are.
        {"UPDATE cameras SET status = 'Error' WHERE id = " + std::to_string(b.value), CAMERASTATUS_Busy,
         "b.jpg", "south"},
        {"UPDATE cameras SET status = 'Lost' WHERE id = " + idA, CAMERASTATUS_Lost, "b.jpg", "south"},
    };
    for (const Case& c : cases) {
        // Without this read there might be nothing kept, and the check below would pass on a fresh
        // read even if the change had gone unnoticed.
        panel.cameraRows(a); // kept before the change
        execute(c.sql);
        const dashboardcamerarows_t& rows = panel.cameraRows(a);
        EXPECT_EQ(rows.camera.status, c.status) << c.sql;
        // An empty expected name means no photo, so lastPhoto must be above zero exactly when the
        // name has a first character.
        EXPECT_EQ(rows.lastPhoto > 0, *c.photo != 0) << c.sql;
        EXPECT_EQ(to_qstring(rows.photo.name), QString::fromUtf8(c.photo)) << c.sql;
        EXPECT_EQ(to_qstring(rows.metadata.name), QString::fromUtf8(c.metadata)) << c.sql;
    }
    // Confirms that the change to the other camera did arrive, though it left the rows of the
    // first one alone.
    EXPECT_EQ(panel.cameraRows(b).camera.status, CAMERASTATUS_Error);

    // Read once more so that rows are kept for the camera when it is deleted; the later call must
    // then return an invalid id and not the old row.
    panel.cameraRows(b);
    execute("DELETE FROM camera_metadata WHERE camera_id = " + std::to_string(b.value));
    execute("DELETE FROM cameras WHERE id = " + std::to_string(b.value));
    EXPECT_FALSE(panel.cameraRows(b).camera.id.isValid()) << "a deleted camera keeps no row";
}

} // namespace
} // namespace qm::test
