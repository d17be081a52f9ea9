// The camera controls panel: the camera list and the camera choice, the buttons and power of the
// shown camera, the setting rows and their commands, the warning colours, the bulb time and the
// options written at the end.

#include "cameracontrols_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"
#include "support/logcapture.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <sstream>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the running application's own Actions, the object the panel sends its selections and
// commands through, so a test can select from outside and then read back what the panel did.
Actions& app_actions() {
    return *AppContext().gui()->actions();
}

// Builds the whole style sheet for comparison as text. arg() fills both places marked %1, so
// "#ffffff" appears twice, and a change of even one space in the panel's own style text fails the
// tests that use this.
QString label_style(const char* colour) {
    return QString("QLabel { color: %1; } QGroupBox::title { color: %1; }").arg(colour);
}

// ---- the camera list and the camera choice --------------------------------------------------------

TEST_F(CameraControlsTest, TheListHoldsPresentCamerasSortedByNameCaseSensitively) {
    // One camera for each status. Ready, Busy, Disconnected and Error count as present, while Lost
    // and Absent keep a camera off the list.
    const CameraId alpha = seed("alpha", CAMERASTATUS_Ready);
    seed("Zeta", CAMERASTATUS_Busy);
    seed("beta", CAMERASTATUS_Disconnected);
    seed("Gamma", CAMERASTATUS_Error);
    seed("lost", CAMERASTATUS_Lost);
    seed("absent", CAMERASTATUS_Absent);
    tick();
    CameraControls panel;
    QComboBox* list = child<QComboBox>(panel, "comboCameraList");
    // Capitals sort before small letters, so "Zeta" stands before "alpha"; a sort that ignored
    // case would give alpha, beta, Gamma, Zeta.
    EXPECT_EQ(items(list), (QStringList{"Gamma", "Zeta", "alpha", "beta"}));

    // A camera that turns up is sorted in; one that is lost leaves the list.
    const CameraId delta = seed("Delta", CAMERASTATUS_Ready);
    // The new camera and the loss are both written before one tick, so the list has to take in an
    // addition and a removal in the same update.
    changeCamera(alpha, [](CameraRecord& camera) { camera.status = CAMERASTATUS_Lost; });
    tick();
    EXPECT_EQ(items(list), (QStringList{"Delta", "Gamma", "Zeta", "beta"}));
    EXPECT_TRUE(delta.isValid());
}

// Selects cameras through Actions, behind the panel's back, and counts the selection signals. Each
// outside call must add exactly one signal; a second one would mean that moving the list was taken
// for a pick by the operator.
TEST_F(CameraControlsTest, ASelectionMadeElsewhereMovesTheListWithoutSelectingAgain) {
    const CameraId a = seed("A");
    const CameraId b = seed("B");
    const CameraId lost = seed("C", CAMERASTATUS_Lost);
    tick();
    CameraControls panel;
    QComboBox* list = child<QComboBox>(panel, "comboCameraList");
    ASSERT_EQ(list->currentText(), "A");
    EXPECT_EQ(app_actions().cameraId(), a) << "the panel selects its list's camera at start";

    // Created after the panel, so the selection the panel makes at its start is not counted.
    QSignalSpy selections(&app_actions(), &Actions::cameraSelectionChanged);
    app_actions().selectCameraGroup(String("G"), b);
    EXPECT_EQ(list->currentText(), "B");
    EXPECT_EQ(selections.count(), 1) << "moving the list made no selection of its own";
    // The mode is still Group. Had the list selected "B" again by itself, the mode would have
    // fallen back to Single.
    EXPECT_EQ(app_actions().cameraSelection().mode, CAMERASELECTION_Group);

    // A camera the list does not hold shows no entry: the list never shows a camera the commands
    // do not go to.
    app_actions().selectCamera(lost);
    EXPECT_EQ(list->currentIndex(), -1) << "a lost camera is not in the list";
    EXPECT_EQ(selections.count(), 2);
    // The commands go to the lost camera although the list shows nothing, so the empty entry must
    // not change or clear the selection.
    EXPECT_EQ(app_actions().cameraId(), lost);

    const CameraId absent = seed("D", CAMERASTATUS_Absent);
    tick();
    app_actions().selectCamera(absent);
    EXPECT_EQ(list->currentIndex(), -1) << "an absent camera is not in the list";
    EXPECT_EQ(app_actions().cameraId(), absent);
    EXPECT_EQ(selections.count(), 3);

    // Goes from an empty entry back to a listed camera; the total of four is one signal for each
    // of the four calls since the spy was made.
    app_actions().selectCamera(a);
    EXPECT_EQ(list->currentText(), "A");
    EXPECT_EQ(selections.count(), 4);
}

// The camera and the group the operator picked stay the ones the commands go to through every
// change of the lists: a new group, a Refresh, a reload for a peer's camera, the camera lost and back.
TEST_F(CameraControlsTest, OnlyAPickChangesTheCameraOrGroupTheCommandsGoTo) {
    const CameraId a = seed("A", CAMERASTATUS_Ready, "C");
    const CameraId b = seed("B", CAMERASTATUS_Ready, "C");
    const CameraId d = seed("D", CAMERASTATUS_Ready, "E");
    // From here on the requests are recorded, so a Shoot can be checked by its name and JSON.
    recordRequests();
    {
        // The cameras of this node: a command for one of them goes to the camera thread.
        SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        for (const CameraId id : {a, b, d}) {
            CameraRecord camera = schema.getCamera(id);
            camera.node_id = grid_local_node_id(AppContext().grid());
            schema.upsertCamera(transaction, camera);
        }
        ASSERT_TRUE(transaction.commit());
    }
    tick();
    CameraDBWidget cameras;
    cameras.show();
    auto* table = child<QTableView>(cameras, "table");
    // Finds the row by camera id at the moment of use, since the table can be refilled between
    // steps; -1 means that the camera is not in the table.
    const auto rowOf = [&](CameraId id) {
        for (int row = 0; row < table->model()->rowCount(); ++row)
            if (CameraGridModel::idFromIndex(table->model()->index(row, 0)) == id) return row;
        return -1;
    };
    // Raised before each use, so the peer cameras get the ids 101 in the first pass and 102 in the
    // second; a repeated id would clash with the row already inserted.
    s64 peer = 100;
    // Gives the cameras the group through the catalogue's writer, as a pick on any node does.
    std::vector<CameraId> leftC;
    // Ends with a tick, so the lists have followed when it returns. A failed ASSERT inside a
    // lambda leaves the lambda alone and the test runs on.
    const auto setGroup = [&](const std::vector<CameraId>& ids, const char* group) {
        SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        for (const CameraId id : ids) {
            CameraMetadataRecord metadata = schema.findCameraMetadataByCameraId(id);
            metadata.group_name = String(group);
            schema.upsertCameraMetadata(transaction, metadata);
        }
        ASSERT_TRUE(transaction.commit());
        tick();
    };

    // A change made from outside the panel, with what the panel may show afterwards. The two flags
    // pick the expectations in the loop below; neither flag allows the selected camera or group to
    // change.
    struct Step {
        const char* what;
        std::function<void()> run;
        bool lost;     // "B" is not listed after the step
        bool noGroupC; // no camera has the group C after the step
    };
    // Each inner vector is one event, run step by step against the same panel. An event that takes
    // B or the group C away has a second step that gives it back, so the next event starts from
    // the same state.
    const std::vector<std::vector<Step>> events = {
        {{"another camera is given the group A from the Cameras panel",
          [&] {
              // The answer is queued before the menu pick that asks for it; pending() at 0
              // afterwards shows that the prompt came up and took it.
              ModalAnswerer answer;
              answer.text("A");
              ASSERT_TRUE(pickInContextMenu(table, rowOf(d), "Set Group"));
              EXPECT_EQ(answer.pending(), 0);
              ASSERT_TRUE(tickUntil([&] { return items(child<QComboBox>(cameras, "comboCameraGroup"))
                                                     .contains("A"); }))
                  << "the group list did not gain A";
          },
          false, false}},
        {{"the Cameras panel's Refresh",
          [&] {
              child<QToolButton>(cameras, "buttonRefresh")->click();
              tick();
          },
          false, false}},
        {{"a change notice names a peer's camera the list does not hold yet",
          [&] {
              ++peer;
              // The notice is posted before the row exists, and both are done ahead of the tick,
              // so the panel meets a camera id that its list has not held so far.
              SchemaContext().radio().post(23, SCHEMATABLE_cameras, peer);
              const std::string id = std::to_string(peer);
              ASSERT_TRUE(writer().execute(
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES (" + id +
                  ", 1, 'Nikon|D7000|P" + id + "', 'P" + id + "', 'Ready');"
                  "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (" + id + ", 'P" + id +
                  "', 'C');"));
              tick();
          },
          false, false}},
        {{"B turns Lost",
          [&] {
              // B is the selected camera, which makes this the hardest case: its entry has to go
              // while the selection stays on it.
              changeCamera(b, [](CameraRecord& c) { c.status = CAMERASTATUS_Lost; });
              tick();
          },
          true, false},
         {"B is Ready again",
          [&] {
              changeCamera(b, [](CameraRecord& c) { c.status = CAMERASTATUS_Ready; });
              tick();
          },
          false, false}},
        {{"the group C loses its last camera",
          [&] {
              // The members of C are read from the catalogue instead of being taken as A and B,
              // because the peer cameras inserted by an earlier event are in C too: 101 in the
              // first pass, 101 and 102 in the second.
              leftC.clear();
              std::istringstream ids(sqlite3Query("SELECT camera_id FROM camera_metadata WHERE group_name = 'C';"));
              // Reads one id per line until the text runs out; no ids at all would leave the
              // vector empty, which the next check reports.
              for (s64 id = 0; ids >> id;)
                  leftC.push_back(CameraId(id));
              ASSERT_FALSE(leftC.empty());
              setGroup(leftC, "E");
              ASSERT_FALSE(items(child<QComboBox>(cameras, "comboCameraGroup")).contains("C"));
          },
          false, true},
         {"the group C has its cameras again",
          [&] {
              // Uses the ids the step before left in leftC, which is why that vector is declared
              // outside the steps and captured by reference.
              setGroup(leftC, "C");
              ASSERT_TRUE(items(child<QComboBox>(cameras, "comboCameraGroup")).contains("C"));
          },
          false, false}},
    };

    // Runs the five events first for a single camera and then for a group, ten panels in all,
    // because the two modes keep their choice in different lists.
    for (const bool group : {false, true}) {
        for (const std::vector<Step>& event : events) {
            SCOPED_TRACE(group ? "Multiple, limited to group C" : "Single camera B");
            // Puts D back in E, since the first event moves it to A. Without this the group list
            // would already hold A in the second pass, and waiting for A to appear would prove
            // nothing.
            ASSERT_TRUE(writer().execute("UPDATE camera_metadata SET group_name = 'E' WHERE camera_id = " +
                                         std::to_string(d.value) + ";"));
            tick();
            // A new panel for each event, so nothing left over from the last event can hide a lost
            // choice.
            CameraControls panel;
            panel.show();
            QComboBox* list = child<QComboBox>(panel, "comboCameraList");
            QComboBox* groups = child<QComboBox>(panel, "comboCameraGroup");
            auto* shoot = child<QPushButton>(panel, "buttonShoot");
            // B is picked on purpose: A sorts first, so a panel that falls back to the first entry
            // after a refill is caught.
            ASSERT_TRUE(pickInList(list, "B"));
            if (group) {
                // The order matters: the limit box can be used only with Multiple chosen, and the
                // group list only with the limit on.
                child<QRadioButton>(panel, "radioMultipleCameras")->click();
                child<QCheckBox>(panel, "checkLimitToGroup")->click();
                ASSERT_TRUE(pickInList(groups, "C"));
            }
            // Reading the requests also empties the record, so those of the set-up do not count
            // against the steps.
            sentRequests();
            for (const Step& step : event) {
                SCOPED_TRACE(step.what);
                // A new spy for each step counts just that step's signals, without those of the
                // picks above.
                QSignalSpy selections(&app_actions(), &Actions::cameraSelectionChanged);
                step.run();
                EXPECT_EQ(selections.count(), 0) << "the panel selected cameras by itself";
                EXPECT_EQ(app_actions().cameraId(), b);
                // A lost B must leave the list without an entry. Showing A there would mislead the
                // operator, as the commands still go to B.
                if (step.lost)
                    EXPECT_EQ(list->currentIndex(), -1) << list->currentText().toStdString();
                else
                    EXPECT_EQ(list->currentText(), "B");
                // The same rule for groups: with C gone from the list no entry is shown, rather
                // than E, while the selection itself stays at C.
                if (group && step.noGroupC) {
                    EXPECT_EQ(groups->currentIndex(), -1) << "the list shows another group: "
                                                          << groups->currentText().toStdString();
                } else if (group) {
                    EXPECT_EQ(groups->currentText(), "C");
                }
                sentRequests(); // what the step itself sent
                if (step.lost) {
                    // The shown camera is lost, so there is no shot to compare and the next step
                    // follows at once.
                    EXPECT_FALSE(shoot->isEnabled());
                    continue;
                }
                // An ASSERT, because a click on a disabled button does nothing and the request
                // checks below would then fail for a misleading reason.
                ASSERT_TRUE(shoot->isEnabled());
                shoot->click();
                const std::vector<RequestRecorder::Request> shots = sentRequests();
                if (group && step.noGroupC) {
                    // The group is still the one in force, and a shot at it reaches no camera: it
                    // says so instead of sending.
                    EXPECT_TRUE(shots.empty()) << "a Shoot went to a group no camera has";
                    continue;
                }
                // One click gives one request, even for a group with several cameras: the JSON
                // carries the selection, not a request per camera.
                ASSERT_EQ(shots.size(), 1u);
                EXPECT_EQ(shots[0].name, "Shoot");
                if (group) {
                    EXPECT_THAT(shots[0].json, HasSubstr("\"CameraSelection\":\"Group\""));
                    EXPECT_THAT(shots[0].json, HasSubstr("\"C\""));
                } else {
                    EXPECT_THAT(shots[0].json, HasSubstr("\"CameraSelection\":\"Single\""));
                    // The last part of the key is the serial number that seed() makes from the
                    // name, "SN-" and "B".
                    EXPECT_THAT(shots[0].json, HasSubstr("\"CameraKey\":\"Nikon|D7000|SN-B\""));
                }
            }
        }
    }
}

// The group picked stays chosen when its last camera moves to another group and the operator toggles
// an unrelated switch; a Shoot (mouse or F5) that reaches no camera says so instead of doing nothing.
TEST_F(CameraControlsTest, AKeptGroupSurvivesTogglesAndAShootAtNoCameraSaysSo) {
    // A is the sole member of C, so moving it empties the group. B in E keeps the group list from
    // being empty and gives a faulty fallback something to jump to.
    const CameraId a = seed("A", CAMERASTATUS_Ready, "C");
    seed("B", CAMERASTATUS_Ready, "E");
    recordRequests();
    tick();
    QMainWindow window;
    // The window owns the panel as its parent and central widget and deletes it, so the test must
    // not.
    auto* panel = new CameraControls(&window);
    window.setCentralWidget(panel);
    window.show();
    // The clicks below are real mouse events, so the panel sits in a shown, active window as it
    // would in use.
    QApplication::setActiveWindow(&window);
    QComboBox* groups = child<QComboBox>(*panel, "comboCameraGroup");
    auto* multiple = child<QRadioButton>(*panel, "radioMultipleCameras");
    auto* single = child<QRadioButton>(*panel, "radioSingleCamera");
    auto* limit = child<QCheckBox>(*panel, "checkLimitToGroup");
    auto* shoot = child<QPushButton>(*panel, "buttonShoot");
    QTest::mouseClick(multiple, Qt::LeftButton);
    QTest::mouseClick(limit, Qt::LeftButton);
    ASSERT_TRUE(pickInList(groups, "C"));
    ASSERT_EQ(app_actions().cameraSelection().mode, CAMERASELECTION_Group);

    // A, the last camera of C, is regrouped: C leaves the list.
    ASSERT_TRUE(writer().execute("UPDATE camera_metadata SET group_name = 'E' WHERE camera_id = " +
                                 std::to_string(a.value) + ";"));
    tick();
    ASSERT_FALSE(items(groups).contains("C"));
    // A pair of clicks that ends where it began, so the selection after it must equal the one
    // before.
    struct Toggle {
        const char* what;
        std::function<void()> run;
    };
    // The first pair passes through the mode All and the second through Single. In both the group
    // is out of force for a moment, which is when a panel that reads it back from the list, now
    // without C, would lose it.
    const Toggle toggles[] = {
        {"Limit to group off and on",
         [&] {
             QTest::mouseClick(limit, Qt::LeftButton);
             QTest::mouseClick(limit, Qt::LeftButton);
         }},
        {"Single and back to Multiple",
         [&] {
             QTest::mouseClick(single, Qt::LeftButton);
             QTest::mouseClick(multiple, Qt::LeftButton);
         }},
    };
    for (const Toggle& toggle : toggles) {
        SCOPED_TRACE(toggle.what);
        toggle.run();
        // The text is checked as well as the mode, because a selection in Group mode with an empty
        // name or with "E" would pass on the mode alone.
        const CameraSelection& selection = app_actions().cameraSelection();
        EXPECT_EQ(selection.mode, CAMERASELECTION_Group);
        EXPECT_STREQ(string_cstr(selection.group), "C") << "the toggle lost the chosen group";
    }

    // C holds no camera now: Shoot and F5 fire nothing, and say so in the log and the status line.
    sentRequests();
    // Starts after the toggles, so the counts below hold nothing but the warnings of the shots.
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    QSignalSpy status(AppContext().gui(), &GUIApplication::statusMessage);
    // Counts all matching warnings since the capture began. The total runs on: 1 after the button,
    // 2 after F5, and still 2 after the shot that succeeds.
    const auto warned = [&] {
        size_t count = 0;
        for (const std::string& message : log.messages(LOGLEVEL_Warning))
            if (message.find("no camera is in group \"C\"") != std::string::npos) ++count;
        return count;
    };
    // The button follows the status of the shown camera, not the number of cameras in the group,
    // so it can be pressed here and the refusal has to come from the action.
    ASSERT_TRUE(shoot->isEnabled()) << "the shown camera is Ready";
    QTest::mouseClick(shoot, Qt::LeftButton);
    EXPECT_EQ(warned(), 1u) << log.text();
    ASSERT_EQ(status.count(), 1);
    // Calls the action without the button, so the warning has to sit in the shared path and not in
    // the button's click handler.
    app_actions().cameraShoot(); // F5
    EXPECT_EQ(warned(), 2u) << log.text();
    EXPECT_EQ(status.count(), 2);
    // Other requests may go out meanwhile; just a Shoot is forbidden.
    for (const RequestRecorder::Request& request : sentRequests())
        EXPECT_NE(request.name, "Shoot") << "a shot went out for a group with no camera";

    // A camera joins C again: the kept group is shot without a warning.
    ASSERT_TRUE(writer().execute("UPDATE camera_metadata SET group_name = 'C' WHERE camera_id = " +
                                 std::to_string(a.value) + ";"));
    // The tick lets the application see the new member of C. Nothing is picked again, so the shot
    // that follows uses the group kept all along.
    tick();
    app_actions().cameraShoot();
    EXPECT_EQ(warned(), 2u);
    const std::vector<RequestRecorder::Request> shots = sentRequests();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].name, "Shoot");
    EXPECT_THAT(shots[0].json, HasSubstr("\"C\""));
}

// Walks the camera choice through Single, All, Group and back, and reads the selection after each
// click. The camera of the list stays in the selection in all of these modes, since it is the one
// the panel shows.
TEST_F(CameraControlsTest, TheCameraChoiceSelectsOneAllOrAGroupWithTheListsCamera) {
    seed("A", CAMERASTATUS_Ready, "front");
    const CameraId b = seed("B", CAMERASTATUS_Ready, "back");
    seed("C", CAMERASTATUS_Disconnected, "front");
    tick();
    CameraControls panel;
    panel.show();
    QComboBox* list = child<QComboBox>(panel, "comboCameraList");
    auto* single = child<QRadioButton>(panel, "radioSingleCamera");
    auto* multiple = child<QRadioButton>(panel, "radioMultipleCameras");
    auto* limit = child<QCheckBox>(panel, "checkLimitToGroup");
    QComboBox* groups = child<QComboBox>(panel, "comboCameraGroup");
    EXPECT_TRUE(single->isChecked());
    EXPECT_FALSE(limit->isEnabled());
    EXPECT_FALSE(groups->isEnabled());
    // Each group is listed once and in order, although two cameras belong to "front".
    EXPECT_EQ(items(groups), (QStringList{"back", "front"}));

    ASSERT_TRUE(pickInList(list, "B"));
    // A reference to the live selection, so the checks after each later click read the new state
    // without fetching it again; a copy would stay at Single.
    const CameraSelection& selection = app_actions().cameraSelection();
    EXPECT_EQ(selection.mode, CAMERASELECTION_Single);
    EXPECT_EQ(selection.cameraId, b);

    multiple->click();
    EXPECT_EQ(selection.mode, CAMERASELECTION_All);
    EXPECT_EQ(selection.cameraId, b);
    EXPECT_TRUE(limit->isEnabled());
    EXPECT_FALSE(groups->isEnabled());

    // Turning the limit on puts the group already shown in the list, "back", in force at once,
    // without a pick.
    limit->click();
    EXPECT_TRUE(groups->isEnabled());
    EXPECT_EQ(selection.mode, CAMERASELECTION_Group);
    EXPECT_EQ(selection.cameraId, b);
    EXPECT_STREQ(string_cstr(selection.group), "back");

    // Every change of the group text selects that group again.
    ASSERT_TRUE(pickInList(groups, "front"));
    EXPECT_EQ(selection.mode, CAMERASELECTION_Group);
    EXPECT_STREQ(string_cstr(selection.group), "front");
    EXPECT_EQ(selection.cameraId, b) << "the shown camera stays the list's";

    // Without the limit the selection widens to all cameras and does not fall back to the single
    // one.
    limit->click();
    EXPECT_EQ(selection.mode, CAMERASELECTION_All);
    EXPECT_FALSE(groups->isEnabled());

    single->click();
    EXPECT_EQ(selection.mode, CAMERASELECTION_Single);
    EXPECT_EQ(selection.cameraId, b);
    EXPECT_FALSE(limit->isEnabled());
    EXPECT_FALSE(groups->isEnabled());
}

// ---- the shown camera: buttons, bulb and power ----------------------------------------------------

struct CameraCase {
    // Names the case in the failure trace.
    const char* what;
    CameraSelectionMode mode; // how the shown camera is selected
    bool exists;              // false: the selection names no camera row
    CameraStatus status;
    // Applied to the seeded record after its power source has been set to Unknown.
    std::function<void(CameraRecord&)> change;
    // The first five say whether the button is enabled; videoChecked says whether the video button
    // is held down.
    bool connect, disconnect, shoot, autofocus, video, videoChecked;
    const char* videoText;
    // One flag for three checks: label and spin box visible, and spin box enabled.
    bool bulb;
    const char* power;
};

// Runs each case on a camera of its own, selects it in the wanted mode and compares the buttons,
// bulb row and power text. The checks follow the selection without a tick, so the panel has to
// update as soon as the selection changes.
TEST_F(CameraControlsTest, TheShownCameraEnablesItsButtonsAndShowsItsPower) {
    const auto none = [](CameraRecord&) {};
    // With a single camera Connect and Disconnect are opposites that follow its status. With
    // several selected both stay enabled, as the others may be in another state, while Shoot still
    // depends on the shown camera. A selection without a camera row disables all the buttons.
    const CameraCase cases[] = {
        {"single ready", CAMERASELECTION_Single, true, CAMERASTATUS_Ready, none, false, true, true, false,
         false, false, "Video", false, "Unknown"},
        {"single busy", CAMERASELECTION_Single, true, CAMERASTATUS_Busy, none, false, true, true, false,
         false, false, "Video", false, "Unknown"},
        {"single error", CAMERASELECTION_Single, true, CAMERASTATUS_Error, none, false, true, true, false,
         false, false, "Video", false, "Unknown"},
        {"single disconnected", CAMERASELECTION_Single, true, CAMERASTATUS_Disconnected, none, true, false,
         false, false, false, false, "Video", false, "Unknown"},
        {"single lost", CAMERASELECTION_Single, true, CAMERASTATUS_Lost, none, true, false, false, false,
         false, false, "Video", false, "Unknown"},
        {"single, no camera", CAMERASELECTION_Single, false, CAMERASTATUS_Ready, none, false, false, false,
         false, false, false, "Video", false, "Unknown"},
        {"all ready", CAMERASELECTION_All, true, CAMERASTATUS_Ready, none, true, true, true, false, false,
         false, "Video", false, "Unknown"},
        {"all disconnected", CAMERASELECTION_All, true, CAMERASTATUS_Disconnected, none, true, true, false,
         false, false, false, "Video", false, "Unknown"},
        {"group disconnected", CAMERASELECTION_Group, true, CAMERASTATUS_Disconnected, none, true, true,
         false, false, false, false, "Video", false, "Unknown"},
        {"multiple ready", CAMERASELECTION_Multiple, true, CAMERASTATUS_Ready, none, true, true, true, false,
         false, false, "Video", false, "Unknown"},
        {"all, no camera", CAMERASELECTION_All, false, CAMERASTATUS_Ready, none, false, false, false, false,
         false, false, "Video", false, "Unknown"},
        {"mirror lockup", CAMERASELECTION_Single, true, CAMERASTATUS_Ready,
         [](CameraRecord& c) { c.mirrorlockup_is_enabled = true; }, false, true, false, false, false, false,
         "Video", false, "Unknown"},
        {"mirror lockup supported only", CAMERASELECTION_Single, true, CAMERASTATUS_Ready,
         [](CameraRecord& c) { c.mirrorlockup_is_supported = true; }, false, true, true, false, false, false,
         "Video", false, "Unknown"},
        {"capabilities", CAMERASELECTION_Single, true, CAMERASTATUS_Ready,
         [](CameraRecord& c) {
             // Autofocus and video are off in the cases above because the camera must first report
             // that it supports them.
             c.autofocus_is_supported = true;
             c.video_is_supported = true;
             c.powersource = POWERSOURCE_AC;
         },
         false, true, true, true, true, false, "Video", false, "A/C"},
        {"video running, bulb on", CAMERASELECTION_Single, true, CAMERASTATUS_Ready,
         [](CameraRecord& c) {
             // Both the support flag and the enabled flag are set: the next case has bulb support
             // alone and shows no bulb row.
             c.video_is_supported = true;
             c.video_is_enabled = true;
             c.bulb_is_supported = true;
             c.bulb_is_enabled = true;
             c.powersource = POWERSOURCE_Battery;
             c.battery_level = 57;
         },
         false, true, true, false, true, true, "STOP Video", true, "57 %"},
        {"bulb supported only", CAMERASELECTION_Single, true, CAMERASTATUS_Ready,
         [](CameraRecord& c) { c.bulb_is_supported = true; }, false, true, true, false, false, false, "Video",
         false, "Unknown"},
        {"disconnected on battery", CAMERASELECTION_Single, true, CAMERASTATUS_Disconnected,
         [](CameraRecord& c) {
             // Level 0 is a real reading on battery and shows as "0 %", not as "Unknown", and a
             // disconnected camera keeps showing its last power.
             c.powersource = POWERSOURCE_Battery;
             c.battery_level = 0;
         },
         true, false, false, false, false, false, "Video", false, "0 %"},
    };
    // The second camera of the Multiple case, which needs two rows to select.
    const CameraId other = seed("other");
    tick();
    CameraControls panel;
    // Must come before the visibility checks: Qt reports a child of a hidden panel as not visible,
    // so the bulb checks would fail.
    panel.show();
    auto* connect = child<QPushButton>(panel, "buttonConnect");
    auto* disconnect = child<QPushButton>(panel, "buttonDisconnect");
    auto* shoot = child<QPushButton>(panel, "buttonShoot");
    auto* autofocus = child<QPushButton>(panel, "buttonAutofocus");
    auto* video = child<QPushButton>(panel, "buttonVideo");
    auto* bulbLabel = child<QLabel>(panel, "labelBulbTimer");
    auto* bulbSpin = child<QDoubleSpinBox>(panel, "spinBulbTimer");
    auto* power = child<QLabel>(panel, "labelBatteryText");
    int serial = 0;
    for (const CameraCase& c : cases) {
        SCOPED_TRACE(c.what);
        CameraId id;
        if (c.exists) {
            // The counter gives each case a new name and serial number, case1, case2 and so on, as
            // the earlier cameras stay in the catalogue.
            id = seed("case" + std::to_string(++serial), c.status);
            // The order inside matters: Unknown is set first and the case's own change second, or
            // the "A/C" and battery cases would lose their power source.
            changeCamera(id, [&](CameraRecord& camera) {
                camera.powersource = POWERSOURCE_Unknown; // the catalogue's own default is A/C
                c.change(camera);
            });
            tick();
        } else {
            // No camera row has this id, so the selection points at nothing.
            id = CameraId(9999);
        }
        Actions& actions = app_actions();
        switch (c.mode) {
        case CAMERASELECTION_All:
            actions.selectAllCameras(id);
            break;
        case CAMERASELECTION_Group:
            actions.selectCameraGroup(String("G"), id);
            break;
        case CAMERASELECTION_Multiple: {
            QStandardItemModel rows;
            // selectCameraList() takes table indexes, so a small model stands in for the camera
            // table, with each camera's id stored under Qt::UserRole. The model owns its items and
            // is gone at the end of this block, so its indexes are good for this call alone.
            for (const CameraId row : {id, other}) {
                auto* item = new QStandardItem;
                item->setData(QVariant::fromValue(row), Qt::UserRole);
                rows.appendRow(item);
            }
            actions.selectCameraList({rows.index(0, 0), rows.index(1, 0)});
            break;
        }
        default:
            actions.selectCamera(id);
            break;
        }
        // Stops here if the selection did not take, since the checks below would then describe the
        // camera of the case before.
        ASSERT_EQ(actions.cameraSelection().mode, c.mode);
        EXPECT_EQ(connect->isEnabled(), c.connect);
        EXPECT_EQ(disconnect->isEnabled(), c.disconnect);
        EXPECT_EQ(shoot->isEnabled(), c.shoot);
        EXPECT_EQ(autofocus->isEnabled(), c.autofocus);
        EXPECT_EQ(video->isEnabled(), c.video);
        EXPECT_EQ(video->isChecked(), c.videoChecked);
        EXPECT_EQ(video->text(), c.videoText);
        EXPECT_EQ(bulbLabel->isVisible(), c.bulb);
        EXPECT_EQ(bulbSpin->isVisible(), c.bulb);
        EXPECT_EQ(bulbSpin->isEnabled(), c.bulb);
        EXPECT_EQ(power->text(), c.power);
    }
}

// Changes first a camera that is not shown and then the shown one, so the test covers both sides:
// the update of B must be ignored and that of A taken over.
TEST_F(CameraControlsTest, ACameraUpdateRefreshesTheShownCameraOnly) {
    const CameraId a = seed("A");
    const CameraId b = seed("B");
    tick();
    CameraControls panel;
    auto* power = child<QLabel>(panel, "labelBatteryText");
    ASSERT_EQ(panel.shownCamera(), a);
    // Taken from the label instead of written out, so the check does not depend on the power
    // source a seeded camera starts with.
    const QString before = power->text();
    changeCamera(b, [](CameraRecord& c) {
        c.powersource = POWERSOURCE_Battery;
        c.battery_level = 77;
    });
    tick();
    EXPECT_EQ(power->text(), before) << "another camera's change is ignored";
    changeCamera(a, [](CameraRecord& c) {
        c.powersource = POWERSOURCE_Battery;
        c.battery_level = 12;
    });
    tick();
    EXPECT_EQ(power->text(), "12 %");
}

// The camera's power reads the same in the controls and in the cameras table; only a level the
// camera reported below 10 % on battery warns, never the unknown power of a camera that has not
// reported one yet.
TEST_F(CameraControlsTest, ThePowerReadsTheSameEverywhereAndOnlyAReportedLowLevelWarns) {
    const CameraId a = seed("A");
    tick();
    CameraControls panel;
    QLabel* power = child<QLabel>(panel, "labelBatteryText");
    CameraGridModel& table = *gui().cameraModel();
    // Looks the camera up by id and reads the text of its Power column. Without a row it returns a
    // text no case expects, so the wait below fails and prints the reason.
    const auto tableCell = [&]() {
        for (int row = 0; row < table.rowCount(); ++row) {
            const QModelIndex index = table.index(row, int(CAMERAGRIDCOLUMN_Power));
            if (CameraGridModel::idFromIndex(index) == a) return table.data(index, Qt::DisplayRole).toString();
        }
        return QStringLiteral("(no row)");
    };
    struct Case {
        const char* name;
        PowerSource source;
        s32 level;
        const char* shown;
        bool warns;
    };
    // The cases run in order on one camera, so the warning has to go away as well as come. The
    // limit lies between 6, which warns, and 10, which does not. "reported empty" and "not
    // reported" both have level 0 and differ just in the power source, so a warning based on the
    // level alone would fail.
    const Case cases[] = {
        {"on mains", POWERSOURCE_AC, 80, "A/C", false},
        {"on battery", POWERSOURCE_Battery, 57, "57 %", false},
        {"low", POWERSOURCE_Battery, 6, "6 %", true},
        {"reported empty", POWERSOURCE_Battery, 0, "0 %", true},
        {"not reported", POWERSOURCE_Unknown, 0, "Unknown", false},
        {"back on battery", POWERSOURCE_Battery, 10, "10 %", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changeCamera(a, [&](CameraRecord& r) {
            r.powersource = c.source;
            r.battery_level = c.level;
        });
        // Reads the warning from the grid itself, not from a widget.
        const auto warns = [] { return grid_warnings(AppContext().grid()).flags[GRIDWARNING_LowBattery] != 0; };
        // All three must agree at the same moment. The wait runs over several ticks if needed, as
        // the label, the table and the grid's warning need not follow in the same one.
        EXPECT_TRUE(tickUntil([&] { return power->text() == c.shown && tableCell() == c.shown && warns() == c.warns; }))
            << "controls \"" << power->text().toStdString() << "\", table \"" << tableCell().toStdString()
            << "\", low battery warning " << warns();
    }
}

// The mend: a selection made elsewhere shows the newly selected camera at once, as the commands
// then go to it, without waiting for a change of the camera counts, and sends nothing.
TEST_F(CameraControlsTest, ASelectionMadeElsewhereShowsTheSelectedCameraAtOnce) {
    const CameraId a = seed("A");
    const CameraId b = seed("B");
    seedSettings(a);
    // A copy of the standard set. Its entries stand in enum order, so the property type serves as
    // the index; B then differs from A in aperture, "11" against "8", and in ISO, "100" against
    // "400".
    std::vector<SeedSetting> settings = standard_settings();
    settings[CAMERAPROPERTYTYPE_Aperture].value = "11";
    settings[CAMERAPROPERTYTYPE_ISO].value = "100";
    seedSettings(b, settings);
    changeCamera(a, [](CameraRecord& c) { c.powersource = POWERSOURCE_AC; });
    changeCamera(b, [](CameraRecord& c) {
        c.powersource = POWERSOURCE_Battery;
        c.battery_level = 33;
    });
    tick();
    recordRequests();
    CameraControls panel;
    ASSERT_EQ(panel.shownCamera(), a);
    EXPECT_EQ(child<QLabel>(panel, "labelBatteryText")->text(), "A/C");
    EXPECT_EQ(combo(panel, CAMERAPROPERTYTYPE_Aperture)->currentText(), "8");

    // No tick stands between the selection and the checks below, so a panel that waited for the
    // next update would still show A's values.
    expectNoRequest([&] { app_actions().selectCamera(b); }, "a selection made elsewhere");
    EXPECT_EQ(panel.shownCamera(), b);
    EXPECT_EQ(child<QLabel>(panel, "labelBatteryText")->text(), "33 %");
    EXPECT_EQ(combo(panel, CAMERAPROPERTYTYPE_Aperture)->currentText(), "11");
    EXPECT_EQ(combo(panel, CAMERAPROPERTYTYPE_ISO)->currentText(), "100");
    EXPECT_EQ(child<QComboBox>(panel, "comboCameraList")->currentText(), "B");
}

// ---- the setting rows -------------------------------------------------------------------------------

TEST_F(CameraControlsTest, UntilACameraIsShownEveryRowIsDisabledAndStorageKeepsItsItems) {
    CameraControls panel;
    // No camera exists yet, so there is nothing a row could be written to.
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row)
        EXPECT_FALSE(combo(panel, CameraPropertyType(row))->isEnabled()) << k_comboNames[row];
    // The form's items start with "Disk" and a camera's range with "Card", so the order tells
    // which of the two filled the box.
    EXPECT_EQ(items(combo(panel, CAMERAPROPERTYTYPE_Storage)), (QStringList{"Disk", "Card", "Both", "JPEG"}));
    EXPECT_EQ(child<QLabel>(panel, "labelBatteryText")->text(), "Unknown");
    EXPECT_FALSE(child<QPushButton>(panel, "buttonConnect")->isEnabled());
    // A tick that brings no camera must not empty the row.
    tick();
    EXPECT_EQ(items(combo(panel, CAMERAPROPERTYTYPE_Storage)), (QStringList{"Disk", "Card", "Both", "JPEG"}));

    // The first camera that turns up is selected and shown: its rows replace the form's items.
    const CameraId a = seed("A");
    seedSettings(a);
    // Nobody picks the camera: with nothing shown so far, the panel takes the first one that
    // arrives.
    tick();
    EXPECT_EQ(panel.shownCamera(), a);
    EXPECT_EQ(items(combo(panel, CAMERAPROPERTYTYPE_Storage)), (QStringList{"Card", "Disk", "Both", "JPEG"}));
    EXPECT_EQ(combo(panel, CAMERAPROPERTYTYPE_Storage)->currentText(), "Disk");
    EXPECT_TRUE(combo(panel, CAMERAPROPERTYTYPE_Storage)->isEnabled());
}

// Seeds rows that each differ in one respect and compares items, current entry, enabled state and
// visibility. The value decides the current entry, the writeable flag whether the box is enabled,
// and neither affects the other.
TEST_F(CameraControlsTest, RowsShowTheCamerasValuesEnabledExactlyWhenWriteable) {
    struct Case {
        CameraPropertyType type;
        std::string value;
        std::vector<std::string> range;
        bool writeable;
        // The index of the value in the range: "8" in {"5.6", "8", "11"} gives 1.
        int current; // -1: no current item
        bool shown;
    };
    // A value is matched by its full text, so "400 " with its trailing space does not find "400".
    // An empty range hides the pixel shift row but leaves the metering row in place, empty and
    // still enabled.
    const Case cases[] = {
        {CAMERAPROPERTYTYPE_Aperture, "8", {"5.6", "8", "11"}, true, 1, true},
        {CAMERAPROPERTYTYPE_ShutterSpeed, "1/125", {"1/60", "1/125"}, false, 1, true},
        {CAMERAPROPERTYTYPE_ISO, "400 ", {"100", "400"}, true, -1, true}, // the whole text
        {CAMERAPROPERTYTYPE_Exposure, "+0.3", {"0", "+0.3"}, true, 1, true},
        {CAMERAPROPERTYTYPE_Quality, "raw", {"JPEG", "RAW"}, true, -1, true}, // case-sensitive
        {CAMERAPROPERTYTYPE_MeteringMode, "", {}, true, -1, true},
        {CAMERAPROPERTYTYPE_WhiteBalance, "Auto", {"Auto"}, false, 0, true},
        {CAMERAPROPERTYTYPE_PixelShiftMode, "", {}, true, -1, false}, // empty range: hidden
        {CAMERAPROPERTYTYPE_ControlMode, "PC", {"Camera", "PC"}, false, 1, true},
    };
    const CameraId a = seed("A");
    for (const Case& c : cases)
        seedProperty(a, c.type, c.value, c.range, c.writeable);
    tick();
    CameraControls panel;
    // Needed for the isVisible() checks below, which are false for any child of a hidden panel.
    panel.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(k_comboNames[c.type]);
        QComboBox* box = combo(panel, c.type);
        QStringList range;
        for (const std::string& value : c.range)
            range << QString::fromStdString(value);
        EXPECT_EQ(items(box), range);
        EXPECT_EQ(box->currentIndex(), c.current);
        EXPECT_EQ(box->isEnabled(), c.writeable);
        EXPECT_EQ(box->isVisible(), c.shown);
        // The label has to go together with its box, or a hidden row would leave its title behind.
        EXPECT_EQ(child<QLabel>(panel, k_labelNames[c.type])->isVisible(), c.shown);
    }
    // Step buttons follow their row's writeable flag.
    EXPECT_TRUE(child<QToolButton>(panel, "buttonDecrAperture")->isEnabled());
    EXPECT_TRUE(child<QToolButton>(panel, "buttonIncrAperture")->isEnabled());
    EXPECT_FALSE(child<QToolButton>(panel, "buttonDecrShutterSpeed")->isEnabled());
    EXPECT_FALSE(child<QToolButton>(panel, "buttonIncrShutterSpeed")->isEnabled());
    // A connected camera without a row of a setting: that row is empty and disabled.
    EXPECT_EQ(combo(panel, CAMERAPROPERTYTYPE_FocusMode)->count(), 0);
    // FocusMode was never seeded. Unlike PixelShiftMode its row stays visible, so a missing
    // setting leaves a gap in the values and not in the layout.
    EXPECT_FALSE(combo(panel, CAMERAPROPERTYTYPE_FocusMode)->isEnabled());
    EXPECT_TRUE(combo(panel, CAMERAPROPERTYTYPE_FocusMode)->isVisible());
}

// Takes one camera through connected, disconnected and connected again. The property rows stay in
// the catalogue throughout, so the rows must empty because of the status alone and can be filled
// again from the same data.
TEST_F(CameraControlsTest, ADisconnectedCameraEmptiesEveryRowAndHidesPixelShiftAndControlMode) {
    const CameraId a = seed("A");
    seedSettings(a);
    tick();
    CameraControls panel;
    panel.show();
    // Makes sure that each row holds something first, so the emptiness checked later is caused by
    // the disconnection.
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row)
        EXPECT_GT(combo(panel, CameraPropertyType(row))->count(), 0) << k_comboNames[row];
    EXPECT_TRUE(combo(panel, CAMERAPROPERTYTYPE_PixelShiftMode)->isVisible());
    EXPECT_TRUE(combo(panel, CAMERAPROPERTYTYPE_ControlMode)->isVisible());

    changeCamera(a, [](CameraRecord& c) { c.status = CAMERASTATUS_Disconnected; });
    tick();
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row) {
        QComboBox* box = combo(panel, CameraPropertyType(row));
        EXPECT_EQ(box->count(), 0) << k_comboNames[row];
        EXPECT_FALSE(box->isEnabled()) << k_comboNames[row];
    }
    // The step buttons have to go with their boxes; a sample from three of the four rows that have
    // them is checked.
    for (const char* name :
         {"buttonDecrAperture", "buttonIncrAperture", "buttonDecrExposure", "buttonIncrISO"})
        EXPECT_FALSE(child<QToolButton>(panel, name)->isEnabled()) << name;
    // These two rows vanish altogether, label included, while the others stay visible and
    // disabled.
    for (const CameraPropertyType type :
         {CAMERAPROPERTYTYPE_PixelShiftMode, CAMERAPROPERTYTYPE_ControlMode}) {
        EXPECT_FALSE(combo(panel, type)->isVisible());
        EXPECT_FALSE(child<QLabel>(panel, k_labelNames[type])->isVisible());
    }

    changeCamera(a, [](CameraRecord& c) { c.status = CAMERASTATUS_Ready; });
    tick();
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row) {
        QComboBox* box = combo(panel, CameraPropertyType(row));
        // Uses the row number as the index into the standard settings, which works because those
        // stand in enum order. Quality is the one read-only entry, so it has to come back
        // disabled.
        EXPECT_EQ(box->currentText().toStdString(), standard_settings()[row].value) << k_comboNames[row];
        EXPECT_EQ(box->isEnabled(), standard_settings()[row].writeable) << k_comboNames[row];
    }
    EXPECT_TRUE(combo(panel, CAMERAPROPERTYTYPE_PixelShiftMode)->isVisible());
}

// A box changes its current entry both when the operator picks and when the panel fills it, and
// just the first may send a command. The first half checks the picks; the second half runs through
// the ways a row is refilled and expects silence.
TEST_F(CameraControlsTest, APickSendsOneSetCommandAndRefillsAndTicksSendNone) {
    const CameraId a = seed("A");
    const CameraId b = seed("B");
    seedSettings(a);
    seedSettings(b);
    tick();
    recordRequests();
    CameraControls panel;
    panel.show();
    // Seeded cameras belong to no node: the whole-grid selection reaches the recorder.
    child<QRadioButton>(panel, "radioMultipleCameras")->click();
    EXPECT_THAT(sentNames(), ::testing::IsEmpty()) << "choosing cameras sends nothing";
    QComboBox* aperture = combo(panel, CAMERAPROPERTYTYPE_Aperture);

    // Picking the current item sends it again; a key that moves to "11" sends "11".
    ASSERT_TRUE(pickInList(aperture, "8"));
    // "8" and "11" are neighbours in the range, so one key step is enough; the count of two
    // requests below rests on that.
    ASSERT_EQ(pickWithKeys(aperture, "11"), 1);
    const std::vector<RequestRecorder::Request> picks = sentRequests();
    // The requests come in the order of the picks: the mouse pick of "8" first, then the key step
    // to "11". The first shows that picking the value already shown is still sent.
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_EQ(picks[0].name, "SetProperty");
    EXPECT_THAT(picks[0].json, HasSubstr("\"8\""));
    EXPECT_THAT(picks[0].json, HasSubstr("\"Aperture\""));
    EXPECT_EQ(picks[1].name, "SetProperty");
    EXPECT_THAT(picks[1].json, HasSubstr("\"11\""));

    // Storage, a row without step buttons, by a click in its list.
    ASSERT_TRUE(pickInList(combo(panel, CAMERAPROPERTYTYPE_Storage), "Card"));
    const std::vector<RequestRecorder::Request> storage = sentRequests();
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_THAT(storage[0].json, HasSubstr("\"Storage\""));
    EXPECT_THAT(storage[0].json, HasSubstr("\"Card\""));

    expectNoRequest([&] { tick(); }, "a tick");
    // Called directly, with nothing changed in the catalogue, so even a needless refresh stays
    // silent.
    expectNoRequest([&] { panel.handleCamerasChanged(); }, "a camera refresh");
    expectNoRequest(
        [&] {
            // Seeds a type the camera already has, which changes its value from "400" to "800" and
            // makes the box move to another entry.
            seedProperty(a, CAMERAPROPERTYTYPE_ISO, "800", {"100", "200", "400", "800"}, true);
            tick();
        },
        "a property refill");
    expectNoRequest(
        [&] {
            // Disconnecting empties the boxes and reconnecting fills them, so their current
            // entries change twice without a pick.
            changeCamera(a, [](CameraRecord& c) { c.status = CAMERASTATUS_Disconnected; });
            tick();
            changeCamera(a, [](CameraRecord& c) { c.status = CAMERASTATUS_Ready; });
            tick();
        },
        "the rows refilled by a reconnection");
    // The values of B replace those of A in all rows; sending them would write one camera's
    // settings to the whole selection.
    expectNoRequest([&] { ASSERT_TRUE(pickInList(child<QComboBox>(panel, "comboCameraList"), "B")); },
                    "showing another camera");
    EXPECT_EQ(panel.shownCamera(), b);
}

// Each button sends a relative step and not a value, so the request is IncrementProperty where a
// pick sends SetProperty. The camera is left to work out the new value.
TEST_F(CameraControlsTest, EachStepButtonSendsOneStep) {
    const CameraId a = seed("A");
    seedSettings(a);
    tick();
    recordRequests();
    CameraControls panel;
    panel.show();
    // Needed for the same reason as in the test before: a single seeded camera belongs to no node,
    // so its requests would not be recorded.
    child<QRadioButton>(panel, "radioMultipleCameras")->click();
    struct Case {
        const char* button;
        const char* property;
        bool down;
    };
    const Case cases[] = {
        {"buttonDecrAperture", "\"Aperture\"", true},
        {"buttonIncrAperture", "\"Aperture\"", false},
        {"buttonDecrShutterSpeed", "\"ShutterSpeed\"", true},
        {"buttonIncrShutterSpeed", "\"ShutterSpeed\"", false},
        {"buttonDecrISO", "\"ISO\"", true},
        {"buttonIncrISO", "\"ISO\"", false},
        {"buttonDecrExposure", "\"Exposure\"", true},
        {"buttonIncrExposure", "\"Exposure\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        child<QToolButton>(panel, c.button)->click();
        // Reading empties the record, so the one request found belongs to this click.
        const std::vector<RequestRecorder::Request> requests = sentRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].name, "IncrementProperty");
        EXPECT_THAT(requests[0].json, HasSubstr(c.property));
        // Takes "-1" anywhere in the JSON as the sign of a step down, so another field holding -1
        // would make the step-up cases fail.
        EXPECT_EQ(requests[0].json.find("-1") != std::string::npos, c.down) << requests[0].json;
    }
}

// Uses picks that differ from the stored values as markers: if a row were refilled without need,
// the stored value would come back and overwrite the marker.
TEST_F(CameraControlsTest, RowsRefillOnlyWhenTheShownCameraOrItsConnectionChanges) {
    const CameraId a = seed("A");
    const std::vector<CameraPropertyId> ids = seedSettings(a);
    tick();
    CameraControls panel;
    panel.show();
    QComboBox* aperture = combo(panel, CAMERAPROPERTYTYPE_Aperture);
    QComboBox* iso = combo(panel, CAMERAPROPERTYTYPE_ISO);
    // The operator's picks stand until the camera reports its value.
    ASSERT_TRUE(pickInList(aperture, "11"));
    // The catalogue still holds "8" and "400" while the boxes show "11" and "100", and that
    // difference makes a refill visible.
    ASSERT_TRUE(pickInList(iso, "100"));

    // Changes the camera's row but not its status, so the panel may update the power and must
    // leave the settings alone.
    changeCamera(a, [](CameraRecord& c) { c.battery_level = 40; });
    tick();
    panel.handleCamerasChanged();
    EXPECT_EQ(aperture->currentText(), "11") << "a camera update leaves the rows";
    EXPECT_EQ(iso->currentText(), "100");

    // A property update refreshes its own row only.
    seedProperty(a, CAMERAPROPERTYTYPE_Aperture, "5.6", {"4", "5.6", "8"}, true);
    tick();
    // The range has changed too: "4" is new and "11", the marker, is gone, so the box took both
    // items and value from the update. The ISO box keeps its marker.
    EXPECT_EQ(items(aperture), (QStringList{"4", "5.6", "8"}));
    EXPECT_EQ(aperture->currentText(), "5.6");
    EXPECT_EQ(iso->currentText(), "100");
    // The property kept its id, so this was an update of the existing row and not a new one.
    EXPECT_EQ(panel.row(CAMERAPROPERTYTYPE_Aperture).propertyId, ids[CAMERAPROPERTYTYPE_Aperture]);

    // A deleted property empties its row.
    ASSERT_TRUE(writer().execute("DELETE FROM camera_properties WHERE id = " +
                                 std::to_string(ids[CAMERAPROPERTYTYPE_ISO].value)));
    tick();
    EXPECT_EQ(iso->count(), 0);
    EXPECT_FALSE(iso->isEnabled());
    // The row also has to forget the id, or later updates would be matched against a property that
    // no longer exists.
    EXPECT_FALSE(panel.row(CAMERAPROPERTYTYPE_ISO).propertyId.isValid());
    EXPECT_EQ(aperture->currentText(), "5.6");

    // A deleted camera empties every row and shows "Unknown".
    changeCamera(a, [](CameraRecord& c) { c.powersource = POWERSOURCE_AC; });
    tick();
    // The power is set to a known text first, so the "Unknown" below is a real change and not the
    // text left from the start.
    EXPECT_EQ(child<QLabel>(panel, "labelBatteryText")->text(), "A/C");
    ASSERT_TRUE(writer().execute("DELETE FROM cameras WHERE id = " + std::to_string(a.value)));
    tick();
    EXPECT_EQ(child<QLabel>(panel, "labelBatteryText")->text(), "Unknown");
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row) {
        EXPECT_EQ(combo(panel, CameraPropertyType(row))->count(), 0) << k_comboNames[row];
        EXPECT_FALSE(combo(panel, CameraPropertyType(row))->isEnabled()) << k_comboNames[row];
    }
}

// Calls each select slot and checks that it moves the focus and leaves the value as it was, so
// that a shortcut cannot change a setting by itself.
TEST_F(CameraControlsTest, TheSelectSlotsOnlyFocusTheirComboBox) {
    const CameraId a = seed("A");
    std::vector<SeedSetting> settings = standard_settings();
    for (SeedSetting& setting : settings)
        setting.writeable = true; // a disabled combo box takes no focus
    seedSettings(a, settings);
    tick();
    CameraControls panel;
    panel.show();
    // Focus events are delivered in the active window, so the panel has to be made active for the
    // focus reason to be seen.
    QApplication::setActiveWindow(&panel);
    using Slot = void (CameraControls::*)();
    // Pointers to the slots in enum order, so entry [row] belongs to the box k_comboNames[row];
    // swapping two entries fails both rows.
    const Slot selects[CAMERAPROPERTYTYPE_Count] = {
        &CameraControls::selectAperture,
        &CameraControls::selectShutterSpeed,
        &CameraControls::selectISO,
        &CameraControls::selectExposure,
        &CameraControls::selectQuality,
        &CameraControls::selectProgramMode,
        &CameraControls::selectMeteringMode,
        &CameraControls::selectFocusMode,
        &CameraControls::selectDriveMode,
        &CameraControls::selectWhiteBalance,
        &CameraControls::selectColourTemperature,
        &CameraControls::selectStorage,
        &CameraControls::selectMirrorLockup,
        &CameraControls::selectPixelShiftMode,
        &CameraControls::selectControlMode,
    };
    // Watches the box and notes why it got the focus. It returns false for each event, so the box
    // still handles them as usual.
    struct FocusProbe : QObject {
        // Starts at a reason the test does not expect, so a focus event that never came is not
        // taken for the right one.
        Qt::FocusReason reason = Qt::OtherFocusReason;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::FocusIn) reason = static_cast<QFocusEvent*>(event)->reason();
            return false;
        }
    };
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row) {
        SCOPED_TRACE(k_comboNames[row]);
        QComboBox* box = combo(panel, CameraPropertyType(row));
        FocusProbe probe;
        box->installEventFilter(&probe);
        const QString before = box->currentText();
        (panel.*selects[row])();
        // This holds even without an active window, because Qt remembers which child would take
        // the focus. The reason is known only from a delivered event, so that check depends on the
        // window being active.
        EXPECT_EQ(panel.focusWidget(), box);
        if (QApplication::activeWindow() == &panel) {
            EXPECT_EQ(probe.reason, Qt::ShortcutFocusReason);
        }
        EXPECT_EQ(box->currentText(), before);
        box->removeEventFilter(&probe);
    }
}

// ---- warnings ---------------------------------------------------------------------------------------

TEST_F(CameraControlsTest, EachSettingWarningColoursExactlyItsOwnLabel) {
    seed("A");
    tick();
    Options& options = AppContext().options();
    // Set without apply(), because the test sends the warnings itself and the panel reads the
    // option when they arrive.
    options.showMismatchWarning = true;
    CameraControls panel;
    for (int k = 0; k < CAMERAPROPERTYTYPE_Count; ++k) {
        SCOPED_TRACE(k_labelNames[k]);
        gridwarnings_t warnings;
        // The setting warnings start at byte 5 and follow the enum: Aperture is 5 + 0 = 5 and
        // ControlMode 5 + 14 = 19.
        warnings.flags[5 + k] = 1;
        emit gui().warningsUpdated(warnings);
        // Goes through all labels in each round, so the label coloured in the round before has to
        // turn white again.
        for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row)
            EXPECT_EQ(child<QLabel>(panel, k_labelNames[row])->styleSheet(),
                      label_style(row == k ? "#f48120" : "#ffffff"))
                << k_labelNames[row];
    }
    // The other warning bytes colour no setting.
    gridwarnings_t others;
    // The bytes below the settings belong to other warnings, and setting them must leave the
    // labels white.
    for (const int byte : {0, 1, 2, 3, 4})
        others.flags[byte] = 1;
    emit gui().warningsUpdated(others);
    for (const char* name : k_labelNames)
        EXPECT_EQ(child<QLabel>(panel, name)->styleSheet(), label_style("#ffffff")) << name;

    options.showMismatchWarning = false;
    // Now all the flags are set, yet with the option off no label may turn orange.
    gridwarnings_t all;
    for (u8& flag : all.flags)
        flag = 1;
    emit gui().warningsUpdated(all);
    for (const char* name : k_labelNames)
        EXPECT_EQ(child<QLabel>(panel, name)->styleSheet(), label_style("#ffffff")) << name;
}

// Unlike the test before, this sends no warnings by hand: two cameras differ in white balance, and
// the warning has to come from the grid. Then the option is switched while the cameras still
// disagree, so the colour must follow the option alone.
TEST_F(CameraControlsTest, CamerasThatDisagreeTurnTheLabelOrangeAndTheOptionSwitchesItAtOnce) {
    const CameraId a = seed("A");
    const CameraId b = seed("B");
    seedSettings(a);
    std::vector<SeedSetting> settings = standard_settings();
    // A keeps "Daylight", so white balance is the one setting in which the two differ, and
    // Aperture serves as the check that other labels stay white.
    settings[CAMERAPROPERTYTYPE_WhiteBalance].value = "Flash";
    seedSettings(b, settings);
    Options& options = AppContext().options();
    options.showMismatchWarning = true;
    options.apply();
    CameraControls panel;
    QLabel* whiteBalance = child<QLabel>(panel, "labelWhiteBalance");
    // Waits over several ticks, as the warning has to travel from the catalogue through the grid
    // to the panel.
    ASSERT_TRUE(tickUntil([&] { return whiteBalance->styleSheet() == label_style("#f48120"); }))
        << "the grid's warnings did not reach the panel";
    EXPECT_EQ(child<QLabel>(panel, "labelAperture")->styleSheet(), label_style("#ffffff"));

    options.showMismatchWarning = false;
    // One apply() and one tick have to be enough in either direction, so no new camera change is
    // needed to redraw the labels.
    options.apply();
    tick();
    EXPECT_EQ(whiteBalance->styleSheet(), label_style("#ffffff"));
    options.showMismatchWarning = true;
    options.apply();
    tick();
    EXPECT_EQ(whiteBalance->styleSheet(), label_style("#f48120"));
}

// ---- the bulb time and the options ------------------------------------------------------------------

TEST_F(CameraControlsTest, TheBulbTimeIsSentAtStartAndAsTypedWithinItsRange) {
    const CameraId a = seed("A");
    // Without an enabled bulb the spin box is disabled and could not be typed into.
    changeCamera(a, [](CameraRecord& c) {
        c.bulb_is_supported = true;
        c.bulb_is_enabled = true;
    });
    tick();
    grid_t& grid = AppContext().grid();
    // A value the panel never sends, so the 5000 below must have been written by the panel as it
    // was built.
    grid.bulb_timer_ms = -1;
    CameraControls panel;
    panel.show();
    EXPECT_EQ(grid.bulb_timer_ms, 5000) << "5 seconds at start";
    auto* spin = child<QDoubleSpinBox>(panel, "spinBulbTimer");
    ASSERT_TRUE(spin->isEnabled());
    EXPECT_EQ(spin->suffix(), " seconds");
    struct Case {
        QString typed;
        double seconds;
        s64 ms;
    };
    // The time is sent in milliseconds, seconds times 1000: 2.5 gives 2500. "0" and "0.004" end at
    // the minimum of 0.01. "100000" becomes 10000, as if its last digit were refused while typing,
    // and is not cut to 99999.99, which is accepted as typed.
    const Case cases[] = {
        {"0.01", 0.01, 10},  {"2.5", 2.5, 2500},          {"0", 0.01, 10},
        {"0.004", 0.01, 10}, {"100000", 10000, 10000000}, {"99999.99", 99999.99, 99999990},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        spin->setValue(30); // a value none of the cases has
        typeAndReturn(spin, c.typed);
        EXPECT_DOUBLE_EQ(spin->value(), c.seconds);
        // Checked along with the shown value, so the grid cannot be left with the time as it was
        // before the correction.
        EXPECT_EQ(grid.bulb_timer_ms, c.ms);
    }
}

// Opens and closes a panel for each case. The choice is written to the options when the panel is
// destroyed, and a new panel starts at Single whatever the options say.
TEST_F(CameraControlsTest, TheEndWritesTheCameraChoiceAndTheStartIgnoresIt) {
    seed("A", CAMERASTATUS_Ready, "back");
    seed("B", CAMERASTATUS_Ready, "front");
    tick();
    struct Case {
        bool multiple;
        bool limit;
        const char* group;
        const char* mode;
    };
    // The group is expected in the options for Single and All as well, where it is not in force,
    // so it is stored apart from the mode.
    const Case cases[] = {
        {false, false, "back", "Single"},
        {true, false, "back", "All"},
        {true, true, "front", "Group"},
    };
    Options& options = AppContext().options();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Filled with values none of the cases leaves behind together, so the start must ignore
        // them and the end must replace them.
        string_copy_cstr(options.cameraSelectionMode, "Group");
        string_copy_cstr(options.cameraSelectionGroup, "nothing");
        {
            // The braces matter: the panel is destroyed where they close, and the options are read
            // after that.
            CameraControls panel;
            panel.show();
            EXPECT_TRUE(child<QRadioButton>(panel, "radioSingleCamera")->isChecked());
            EXPECT_EQ(app_actions().cameraSelection().mode, CAMERASELECTION_Single);
            if (c.multiple) child<QRadioButton>(panel, "radioMultipleCameras")->click();
            if (c.limit) child<QCheckBox>(panel, "checkLimitToGroup")->click();
            ASSERT_TRUE(pickInList(child<QComboBox>(panel, "comboCameraGroup"), c.group));
        }
        EXPECT_STREQ(string_cstr(options.cameraSelectionMode), c.mode);
        EXPECT_STREQ(string_cstr(options.cameraSelectionGroup), c.group);
    }
}

// ---- the form ---------------------------------------------------------------------------------------

TEST_F(CameraControlsTest, TheFormPlacesItsRowsAndTabsInOrder) {
    CameraControls panel;
    EXPECT_EQ(panel.objectName(), "CameraControls");
    EXPECT_EQ(panel.windowTitle(), "Camera Controls");
    auto* grid = panel.findChild<QGridLayout*>("gridLayout_2");
    ASSERT_NE(grid, nullptr);
    // The grid row of each setting, in enum order. The form does not follow the enum: Control
    // Mode, the last setting, stands in row 3, Storage in row 4, and the focus and drive rows come
    // after the white balance and colour rows.
    const int gridRows[CAMERAPROPERTYTYPE_Count] = {5, 6, 7, 8, 9, 10, 11, 14, 15, 12, 13, 4, 16, 17, 3};
    const char* titles[CAMERAPROPERTYTYPE_Count] = {
        "Aperture:",     "Shutter Speed:", "ISO:",           "Exposure ±:",  "Quality:",
        "Program Mode:", "Metering Mode:", "Focus Mode:",    "Drive Mode:",  "White Balance:",
        "Colour Temp:",  "Storage:",       "Mirror Lockup:", "Pixel Shift:", "Control Mode:",
    };
    for (int k = 0; k < CAMERAPROPERTYTYPE_Count; ++k) {
        SCOPED_TRACE(k_labelNames[k]);
        QLabel* label = child<QLabel>(panel, k_labelNames[k]);
        EXPECT_EQ(label->text(), QString::fromUtf8(titles[k]));
        // Start at values that no expected position has, so a position that was not filled in
        // cannot pass for a right one.
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(label), &row, &column, &rowSpan, &columnSpan);
        EXPECT_EQ(row, gridRows[k]);
        EXPECT_EQ(column, 0);
        grid->getItemPosition(grid->indexOf(combo(panel, CameraPropertyType(k))), &row, &column, &rowSpan,
                              &columnSpan);
        EXPECT_EQ(row, gridRows[k]);
        // The first four settings, Aperture to Exposure, share their row with two step buttons, so
        // their box takes one column; the others span all three.
        EXPECT_EQ(columnSpan, k < 4 ? 1 : 3);
    }
    // The tab chain from the first control.
    const char* chain[] = {
        "radioSingleCamera", "comboCameraList",        "radioMultipleCameras",
        "checkLimitToGroup", "comboCameraGroup",       "buttonConnect",
        "buttonVideo",       "buttonDisconnect",       "buttonAutofocus",
        "buttonShoot",       "spinBulbTimer",          "comboStorage",
        "comboAperture",     "buttonDecrAperture",     "buttonIncrAperture",
        "comboShutterSpeed", "buttonDecrShutterSpeed", "buttonIncrShutterSpeed",
        "comboISO",          "buttonDecrISO",          "buttonIncrISO",
        "comboExposure",     "buttonDecrExposure",     "buttonIncrExposure",
        "comboQuality",      "comboProgramMode",       "comboMeteringMode",
        "comboWhiteBalance", "comboColourTemperature", "comboFocusMode",
        "comboDriveMode",    "comboMirrorLockup",      "comboPixelShiftMode",
    };
    QWidget* widget = child<QWidget>(panel, chain[0]);
    for (size_t i = 1; i < std::size(chain) && widget; ++i) {
        // Qt links all widgets of the window in a ring, those without focus included, so the walk
        // passes over them to reach the next real stop. As the ring has no end, a missing widget
        // shows up as a wrong name instead of a null pointer.
        widget = widget->nextInFocusChain();
        // Widgets that take no focus and the parts of others (a spin box's line edit) are passed over.
        while (widget && (widget->objectName().isEmpty() || widget->objectName().startsWith("qt_") ||
                          widget->focusPolicy() == Qt::NoFocus))
            widget = widget->nextInFocusChain();
        ASSERT_NE(widget, nullptr);
        // The walk goes on from the widget it found, not from the one expected, so one widget out
        // of place can report several failures.
        EXPECT_EQ(widget->objectName(), chain[i]) << "after " << chain[i - 1];
    }
    // The default button is the one Enter presses in a dialog.
    EXPECT_TRUE(child<QPushButton>(panel, "buttonShoot")->isDefault());
    // The video button has to hold its state, because the panel shows a running video by keeping
    // it checked.
    EXPECT_TRUE(child<QPushButton>(panel, "buttonVideo")->isCheckable());
}

} // namespace
} // namespace qm::test
