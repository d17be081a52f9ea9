// The command slots by their effects: the shot signal before the request, the bulb time in the
// next shot, the trigger interval and latch index, the synchronised trigger's second on the
// monotonic clock, ratings, prompts answered from a timer, presets applied row by row, barcodes made
// the current barcode, and the view requests.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_network.h"
#include "qm/app/app_options.h"
#include "qm/app/app_presets.h"
#include "qm/core/log.h"
#include "qm/core/timehooks.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTimer>

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

namespace qm::test {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes the first request of that name; later ones with the same name are ignored. With no match
// it returns an empty string, so a HasSubstr check on the result fails as an ordinary expectation.
std::string json_of(const std::vector<RequestRecorder::Request>& requests, const std::string& name) {
    for (const RequestRecorder::Request& request : requests)
        if (request.name == name) return request.json;
    return "";
}

} // namespace

TEST_F(CommandsTest, ShootSignalsFirstAndSendsNothingWithoutACamera) {
    Actions actions;
    std::vector<size_t> sentAtSignal;
    // The lambda runs inside the emit, on the same thread, so an entry holds the number of
    // requests recorded at the moment of the signal. The vector's size counts the signals
    // themselves.
    QObject::connect(&actions, &Actions::aboutToShoot,
                     [&] { sentAtSignal.push_back(m_recorder->requests().size()); });
    actions.cameraShoot();
    // The signal comes even though no camera is selected and no request follows, so a receiver
    // cannot take it as proof that a shot was sent.
    EXPECT_EQ(sentAtSignal.size(), 1U);
    EXPECT_THAT(sentNames(), IsEmpty());

    // Every camera is shot while one is selected, and the selection stays.
    actions.selectCamera(m_cameras[1]);
    actions.cameraMultiShoot();
    EXPECT_EQ(sentAtSignal.size(), 2U);
    EXPECT_EQ(actions.cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(actions.cameraSelection().cameraId, m_cameras[1]);
    // One "Shoot" request stands for all cameras; the command does not send one per camera. The
    // selection checked above must still be the single second camera afterwards.
    EXPECT_THAT(sentNames(), ElementsAre("Shoot"));
}

TEST_F(CommandsTest, TheBulbTimeGoesIntoTheNextShotInWholeMilliseconds) {
    // Seconds are multiplied by 1000 and cut, not rounded: 2.9999 s is 2999.9 ms and gives 2999,
    // and 0.0004 s is 0.4 ms and gives 0. The last case, 9.3e15 s, is 9.3e18 ms, just above the
    // signed 64-bit maximum of about 9.22e18, so it has to be caught before the conversion to an
    // integer.
    const struct {
        double seconds;
        const char* milliseconds;
    } cases[] = {{1.5, "1500"},
                 {0.0004, "0"},
                 {2.9999, "2999"},
                 // No number, or more milliseconds than a shot can hold: no bulb time at all.
                 {std::numeric_limits<double>::quiet_NaN(), "0"},
                 {std::numeric_limits<double>::infinity(), "0"},
                 {-std::numeric_limits<double>::infinity(), "0"},
                 {1e300, "0"},
                 {9.3e15, "0"}};
    // One Actions serves all the cases, so a refused value must also replace the time set before
    // it: NaN follows 2.9999 and has to give 0, not a leftover 2999.
    Actions actions;
    // A selection is needed here, because a shot without one sends no request and there would be
    // no JSON to look at.
    actions.selectAllCameras(m_cameras[0]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        actions.cameraSetBulbTimer(c.seconds);
        EXPECT_THAT(sentNames(), IsEmpty()) << "the bulb time alone sends nothing";
        actions.cameraShoot();
        // sent() hands over the requests recorded since the last call and so empties the list. The
        // check for no requests in the next round depends on that.
        const std::string shot = json_of(sent(), "Shoot");
        // The colon before the number and the comma after it pin the whole value: "1500" would not
        // match 15000, and "0" would not match 0.4. The comma also means that BulbTimer must not
        // become the last field of the object.
        EXPECT_THAT(shot, HasSubstr(std::string("\"BulbTimer\":") + c.milliseconds + ",")) << shot;
    }
}

// The interval is written straight into the shared options, while the latch index is held for the
// requests that follow. Both are set before any request goes out, and the three requests are then
// compared in the order of the calls.
TEST_F(CommandsTest, TriggerIntervalAndLatchIndexGoIntoTheirRequests) {
    Options& options = AppContext().options();
    const Version before = options.version;
    Actions actions;
    actions.selectCameraGroup(String("A"), m_cameras[0]);
    actions.cameraSetTriggerInterval(250);
    EXPECT_EQ(options.triggerInterval, 250);
    EXPECT_EQ(options.version, before) << "the interval is neither applied nor saved";
    actions.cameraSetLatchIndex(7);
    actions.cameraEngageLatch();
    actions.cameraReleaseLatch();
    actions.cameraReleaseTrigger();
    const std::vector<RequestRecorder::Request> requests = sent();
    // An ASSERT, because the lines below index the vector and would read past its end if a request
    // were absent.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].name, "EngageLatch");
    EXPECT_THAT(requests[0].json, HasSubstr("7"));
    EXPECT_EQ(requests[1].name, "ReleaseLatch");
    EXPECT_THAT(requests[1].json, HasSubstr("7"));
    EXPECT_EQ(requests[2].name, "ReleaseTrigger");
    EXPECT_THAT(requests[2].json, HasSubstr("250"));
}

namespace {

// The sleeper is installed as a plain function and can capture nothing, so the test hands it the
// clock, its own thread id and the list of waits through these globals. The pointer is set only
// while the test's FakeClock exists.
FakeClock* g_clock = nullptr;
std::thread::id g_testThread;
std::vector<s64> g_testSleeps;

// The test thread's waits move the fake clock on; other threads sleep for real.
void advancing_sleeper(s64 value, TimeUnit unit) {
    // Only the test thread gets past this check, so the list and the fake clock need no lock here.
    // A background thread that moved the clock on would also add its own waits to the time being
    // measured.
    if (std::this_thread::get_id() == g_testThread) {
        // The wait is converted to ticks before it is stored, so the list does not depend on the
        // unit the caller used: one second and 1000 milliseconds are both recorded as 1000000000.
        g_testSleeps.push_back(time_from_ticks(time_to_ticks(value, unit), TimeUnit::Ticks));
        g_clock->advance(value, unit);
        return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(time_to_ticks(value, unit)));
}

} // namespace

// The command waits between its two requests. With the fake clock and the replaced sleeper that
// wait takes no real time and can be compared exactly, with no tolerance for a slow machine.
TEST_F(CommandsTest, TheSynchronisedTriggerReleasesOneSecondOfTheMonotonicClockAfterEngaging) {
    Actions actions;
    actions.selectCameraGroup(String("A"), m_cameras[0]);
    u64 elapsed = 0;
    {
        FakeClock clock;
        g_clock = &clock;
        g_testThread = std::this_thread::get_id();
        g_testSleeps.clear();
        // Installed last, once the clock pointer, the thread id and the empty list are in place,
        // since a wait may arrive as soon as the sleeper is known. The teardown runs the other way
        // round: the sleeper is removed before the pointer is cleared and the clock destroyed, or
        // a late wait would go through a null pointer.
        time_set_sleeper(&advancing_sleeper);
        const u64 start = clock.now();
        actions.cameraSynchronisedTrigger();
        elapsed = clock.now() - start;
        time_set_sleeper(nullptr);
        g_clock = nullptr;
    }
    // Two checks that complement each other: the clock moved by exactly one second, and it did so
    // in a single wait. A loop of 100 waits of 10 ms would pass the first and fail the second.
    EXPECT_EQ(elapsed, 1000000000u);
    EXPECT_THAT(g_testSleeps, ElementsAre(1000000000));
    EXPECT_THAT(sentNames(), ElementsAre("EngageTrigger", "ReleaseTrigger"));
}

TEST_F(CommandsTest, RatingsAreClampedToZeroToFiveStars) {
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, camera_id, node_id, name) VALUES (1, 'p1', " +
                                 std::to_string(m_cameras[0].value) + ", " +
                                 std::to_string(m_localNode.value) + ", 'one');"));
    // Each expected value differs from the one before it (5, 0, 3, 5, 0), so a command that stored
    // nothing would leave the previous rating in the row and fail. 9 and -2 lie outside the range;
    // 5 and 0 are its ends and must pass unchanged.
    const struct {
        int asked;
        const char* stored;
    } cases[] = {{9, "5"}, {-2, "0"}, {3, "3"}, {5, "5"}, {0, "0"}};
    Actions actions;
    actions.selectPhoto(PhotoId(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        actions.photoSetRating(c.asked);
        // sqlite3Query ends a row with a newline, hence the "\n" added to the expected text.
        EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = 1;"), std::string(c.stored) + "\n");
    }
}

// ---- prompts ----------------------------------------------------------------------------------------

TEST_F(CommandsTest, CameraPromptsStartFromTheCameraAndSendTheAnswer) {
    Actions actions;
    // Rename: the metadata name first; an empty answer is sent too.
    actions.selectCamera(m_cameras[0]);
    // The answerer has to exist before the command is called: the prompt is modal, so cameraRename
    // does not return until something has closed it.
    auto answer = PromptAnswerer::text("");
    actions.cameraRename();
    ASSERT_TRUE(answer->seen());
    EXPECT_EQ(answer->seen()->title, "Rename Camera");
    EXPECT_EQ(answer->seen()->label, "Specify new name for camera:");
    EXPECT_EQ(answer->seen()->text, "cam1");
    // The empty answer really is stored as a name of length 0; it is not treated like a cancel.
    EXPECT_EQ(SchemaContext().findCameraMetadataByCameraId(m_cameras[0]).name.length, 0U);

    answer = PromptAnswerer::text("Left");
    actions.cameraRename();
    EXPECT_STREQ(SchemaContext().findCameraMetadataByCameraId(m_cameras[0]).name.cstr, "Left");

    // Cancel changes nothing.
    answer = PromptAnswerer::cancel();
    actions.cameraRename();
    ASSERT_TRUE(answer->seen());
    EXPECT_STREQ(SchemaContext().findCameraMetadataByCameraId(m_cameras[0]).name.cstr, "Left");

    // Group: the camera's group first, the answer stored.
    answer = PromptAnswerer::text("C");
    actions.cameraSetGroup();
    ASSERT_TRUE(answer->seen());
    EXPECT_EQ(answer->seen()->title, "Set Camera Group");
    EXPECT_EQ(answer->seen()->label, "Specify new group for camera:");
    EXPECT_EQ(answer->seen()->text, "A");
    EXPECT_STREQ(SchemaContext().findCameraMetadataByCameraId(m_cameras[0]).group_name.cstr, "C");

    // Trigger index: -1 to 999, starting from the camera's.
    answer = PromptAnswerer::number(17);
    actions.cameraSetTriggerIndex();
    ASSERT_TRUE(answer->seen());
    EXPECT_EQ(answer->seen()->title, "Set Camera Trigger Index");
    EXPECT_EQ(answer->seen()->label, "Specify new trigger index for camera:");
    EXPECT_EQ(answer->seen()->minimum, -1);
    EXPECT_EQ(answer->seen()->maximum, 999);
    EXPECT_EQ(SchemaContext().findCameraMetadataByCameraId(m_cameras[0]).trigger_index, 17);
    // A second prompt shows that the initial value is read from the stored metadata: it starts
    // from the 17 that the first prompt has just written, not from a default.
    answer = PromptAnswerer::number(3);
    actions.cameraSetTriggerIndex();
    ASSERT_TRUE(answer->seen());
    EXPECT_EQ(answer->seen()->value, 17);

    // A group: no rename; the trigger index starts at 0 and reaches both cameras of the group.
    actions.selectCameraGroup(String("A"), m_cameras[1]);
    answer = PromptAnswerer::text("ignored");
    actions.cameraRename();
    EXPECT_FALSE(answer->seen()) << "a group is never renamed";
    // This answerer met no prompt and is still waiting. An assignment builds the new object before
    // it destroys the old one, so without the reset two answerers would exist for a moment, and
    // "ignored" might go to the next prompt.
    answer.reset();
    answer = PromptAnswerer::number(-1);
    actions.cameraSetTriggerIndex();
    ASSERT_TRUE(answer->seen());
    // The first camera of the selection does not supply the start value for a group; the prompt
    // opens at 0. The answer -1 is the lowest value allowed and must be stored as it is.
    EXPECT_EQ(answer->seen()->value, 0);
    EXPECT_EQ(SchemaContext().findCameraMetadataByCameraId(m_cameras[1]).trigger_index, -1);

    // A Single camera without a valid id asks nothing.
    actions.selectCamera(CameraId());
    answer.reset();
    answer = PromptAnswerer::number(5);
    // One answerer watches both commands: if either opened a prompt, seen() would be set.
    actions.cameraSetTriggerIndex();
    actions.cameraSetGroup();
    EXPECT_FALSE(answer->seen());
}

// The command runs through a signal connection because the slot learns which widget called it only
// that way; a direct call would have no sender to use as the prompt's parent. The connection is
// direct, so the emit returns only after the prompt has closed, and the answerer must be set up
// first.
TEST_F(CommandsTest, APromptSentByAWidgetIsThatWidgetsChild) {
    Actions actions;
    actions.selectCamera(m_cameras[0]);
    QLineEdit sender;
    QObject::connect(&sender, &QLineEdit::returnPressed, &actions, &Actions::cameraRename);
    auto answer = PromptAnswerer::cancel();
    emit sender.returnPressed();
    ASSERT_TRUE(answer->seen());
    EXPECT_EQ(answer->seen()->parent, &sender);
}

TEST_F(CommandsTest, NodePromptsRenameTheNodeAndRefuseTheOwnAddress) {
    Actions actions;
    actions.selectNode(m_localNode);
    auto answer = PromptAnswerer::text("Studio");
    actions.nodeRename();
    ASSERT_TRUE(answer->seen());
    EXPECT_EQ(answer->seen()->title, "Rename Node");
    EXPECT_EQ(answer->seen()->label, "Specify new name for node:");

    // Several nodes: nothing asked.
    QStandardItemModel model;
    // The items carry a NodeId under Qt::UserRole, where the selection looks for it. The model
    // takes ownership of an item with appendRow, so nothing is deleted here.
    for (int i = 0; i < 2; ++i) {
        auto* item = new QStandardItem;
        item->setData(QVariant::fromValue(NodeId(m_localNode.value + i)), Qt::UserRole);
        model.appendRow(item);
    }
    actions.selectNodeList({model.index(0, 0), model.index(1, 0)});
    answer = PromptAnswerer::text("ignored");
    actions.nodeRename();
    EXPECT_FALSE(answer->seen());
    // The unused "ignored" answerer must be gone before nodeAdd opens its prompt below, or it
    // could answer in place of the one holding the address.
    answer.reset();

    // The computer's own address is refused with a warning.
    const String& local = AppContext().network().localAddress();
    // An empty String may have a null cstr, and building a std::string from a null pointer is
    // undefined behaviour, hence the fallback.
    const std::string own = local.cstr ? local.cstr : "";
    // The row count is taken before the prompt and compared afterwards: the warning alone would
    // not show that the address was kept out of the table.
    const std::string before = sqlite3Query("SELECT COUNT(*) FROM nodes;");
    LogCapture log(LOGCATEGORY_Network);
    answer = PromptAnswerer::text(QString::fromStdString(own));
    actions.nodeAdd();
    ASSERT_TRUE(answer->seen());
    EXPECT_EQ(answer->seen()->title, "Add Node");
    EXPECT_EQ(answer->seen()->label, "Specify IP address of node:");
    EXPECT_EQ(answer->seen()->text, "");
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "manually added GRID node clashes with local address: " + own), 1U)
        << log.text();
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM nodes;"), before);
}

TEST_F(CommandsTest, PhotoRenameStartsFromTheNameElseTheComputedName) {
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, name, computed_name) VALUES "
                                 "(1, 'p1', " +
                                 std::to_string(m_localNode.value) +
                                 ", 'named', 'computed1'),"
                                 "(2, 'p2', " +
                                 std::to_string(m_localNode.value) + ", '', 'computed2');"));
    Actions actions;
    // Photo 1 has both names, which shows that the name wins over the computed one. Photo 2 has an
    // empty name and falls back to "computed2". Both prompts are cancelled, so the rows stay as
    // inserted.
    const struct {
        s64 photo;
        const char* initial;
    } cases[] = {{1, "named"}, {2, "computed2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        actions.selectPhoto(PhotoId(c.photo));
        auto answer = PromptAnswerer::cancel();
        actions.photoRename();
        ASSERT_TRUE(answer->seen());
        EXPECT_EQ(answer->seen()->title, "Rename Photo");
        EXPECT_EQ(answer->seen()->label, "Specify new name for photo:");
        EXPECT_EQ(answer->seen()->text, c.initial);
    }
}

// Another node, a script or the API changes a camera's name, group or trigger index, a node's name or
// a photo's name while its prompt is open here; the operator confirms the prompt as it stands. The
// value the prompt showed is not put back over the change.
TEST_F(CommandsTest, APromptConfirmedUnchangedKeepsAChangeMadeWhileItWasOpen) {
    ASSERT_TRUE(
        writer().execute("INSERT INTO photos (id, uuid, node_id, name, computed_name) VALUES (1, 'p1', " +
                         std::to_string(m_localNode.value) + ", 'named', 'computed1');"));
    const std::string camera = std::to_string(m_cameras[0].value);
    const std::string node = std::to_string(m_localNode.value);
    // A case pairs a prompt command with the SQL another writer would run meanwhile and a query
    // for what must remain. For the photo, the prompt shows "named", the row becomes "Smith" while
    // it is open, and confirming must leave "Smith".
    struct Case {
        const char* what;
        void (Actions::*prompt)();
        std::string change;
        std::string query;
        const char* kept;
    };
    const Case cases[] = {
        {"camera name", &Actions::cameraRename,
         "UPDATE camera_metadata SET name = 'Front' WHERE camera_id = " + camera,
         "SELECT name FROM camera_metadata WHERE camera_id = " + camera, "Front\n"},
        {"camera group", &Actions::cameraSetGroup,
         "UPDATE camera_metadata SET group_name = 'B' WHERE camera_id = " + camera,
         "SELECT group_name FROM camera_metadata WHERE camera_id = " + camera, "B\n"},
        {"trigger index", &Actions::cameraSetTriggerIndex,
         "UPDATE camera_metadata SET trigger_index = 7 WHERE camera_id = " + camera,
         "SELECT trigger_index FROM camera_metadata WHERE camera_id = " + camera, "7\n"},
        {"node name", &Actions::nodeRename, "UPDATE nodes SET name = 'Elsewhere' WHERE id = " + node,
         "SELECT name FROM nodes WHERE id = " + node, "Elsewhere\n"},
        {"photo name", &Actions::photoRename, "UPDATE photos SET name = 'Smith' WHERE id = 1",
         "SELECT name FROM photos WHERE id = 1", "Smith\n"},
    };
    // Camera, node and photo selections are independent of one another, so all three can be made
    // once and each command in the table finds its own.
    Actions actions;
    actions.selectCamera(m_cameras[0]);
    actions.selectNode(m_localNode);
    actions.selectPhoto(PhotoId(1));
    // Discards whatever the setup and the selections sent, so that the names checked in the loop
    // can come only from the prompts.
    sent();
    for (const Case& c : cases) {
        // The looker is the context object of the timers: when it goes out of scope a timer still
        // pending is dropped, so no call can reach the destroyed look function, which refers to
        // itself and to the locals by reference.
        SCOPED_TRACE(c.what);
        // The prompt open: the other writer's change, then OK with the prompt's text as it stands.
        QObject looker;
        bool answered = false;
        // Runs from the event loop and puts itself back in the queue until a modal input dialog is
        // active. It then writes the change and only afterwards accepts: the prompt has already
        // read the old value by then, and the command has not yet compared or stored anything.
        std::function<void()> look = [&] {
            auto* prompt = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (prompt == nullptr) {
                QTimer::singleShot(0, &looker, look);
                return;
            }
            EXPECT_TRUE(writer().execute(c.change + ";"));
            answered = true;
            prompt->accept();
        };
        // Scheduled before the command, which blocks in the dialog's own event loop; that loop is
        // what runs this timer.
        QTimer::singleShot(0, &looker, look);
        (actions.*c.prompt)();
        ASSERT_TRUE(answered) << "no prompt opened";
        tick();
        EXPECT_EQ(sqlite3Query(c.query + ";"), c.kept) << "the prompt put back the value it showed";
        for (const std::string& name : sentNames())
            ADD_FAILURE() << "the unchanged prompt sent " << name;
    }
}

// ---- presets ------------------------------------------------------------------------------------------

TEST_F(CommandsTest, APresetReachesTheSetCommandOfEachKnownSettingWithAValue) {
    // Preset 4 has seven rows and four of them must get through: the empty iso, program_mode and
    // "Aperture" with a capital fall away. Names are compared with case, so 'f/2' must not follow
    // 'f/8'. Preset 5 exists but has no settings.
    sqlite3Script("INSERT INTO camera_presets (id, name) VALUES (4, 'Studio'), (5, 'Empty');"
                  "INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES"
                  " (4, 'aperture', 'f/8'), (4, 'iso', ''), (4, 'program_mode', 'M'), (4, 'Aperture', 'f/2'),"
                  " (4, 'shutter_speed', '1/125'), (4, 'pixel_shift', 'On'), (4, 'colour_temp', '5200');");
    Actions actions;
    actions.selectCameraGroup(String("A"), m_cameras[0]);
    Presets& presets = AppContext().presets();
    LogCapture log(LOGCATEGORY_App);
    presets.apply(4, actions);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "applying preset: 4"), 1U) << log.text();
    std::vector<std::string> values;
    for (const RequestRecorder::Request& request : sent()) {
        EXPECT_EQ(request.name, "SetProperty");
        values.push_back(request.json);
    }
    ASSERT_EQ(values.size(), 4U) << "the empty value, program mode and the wrongly cased name are skipped";
    // The requests follow the order in which the rows were inserted, so the values are compared by
    // position.
    const char* expected[] = {"f/8", "1/125", "On", "5200"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_THAT(values[i], HasSubstr(expected[i]));

    // Nothing for ids 0 and -1 and for a preset without settings.
    log.clear();
    presets.apply(0, actions);
    presets.apply(-1, actions);
    EXPECT_THAT(log.lines(), IsEmpty());
    // Unlike ids 0 and -1, this is an existing preset, so only the requests are checked here and
    // not the log.
    presets.apply(5, actions);
    EXPECT_THAT(sentNames(), IsEmpty());

    // Unprepared statements.
    presets.release();
    presets.apply(4, actions);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "preset select statement not prepared"), 1U) << log.text();
    EXPECT_THAT(sentNames(), IsEmpty());
    // Prepares the statements again, because the Presets object belongs to the application context
    // and not to this test.
    presets.prepare();
}

// The preset goes through the same set commands as a change by hand, so the current selection
// decides who receives it. Both requests must name the second camera's key and the Single mode,
// with no group or other camera in them.
TEST_F(CommandsTest, APresetAppliedWithOneCameraSelectedReachesThatCameraOnly) {
    sqlite3Script("INSERT INTO camera_presets (id, name) VALUES (6, 'Portrait');"
                  "INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES"
                  " (6, 'iso', '400'), (6, 'white_balance', 'Daylight');");
    Actions actions;
    actions.selectCamera(m_cameras[1]);
    AppContext().presets().apply(6, actions);
    const std::vector<RequestRecorder::Request> requests = sent();
    ASSERT_EQ(requests.size(), 2U);
    for (const RequestRecorder::Request& request : requests) {
        EXPECT_EQ(request.name, "SetProperty");
        EXPECT_THAT(request.json, HasSubstr("\"CameraSelection\":\"Single\""));
        EXPECT_THAT(request.json, HasSubstr("\"CameraKey\":\"Nikon|D7000|00123401\""));
    }
    // The quotes inside the pattern make it match the whole value: 400 would not be found in
    // "4000".
    EXPECT_THAT(requests[0].json, HasSubstr("\"400\""));
    EXPECT_THAT(requests[1].json, HasSubstr("\"Daylight\""));
}

// ---- barcodes -------------------------------------------------------------------------------------

TEST_F(CommandsTest, ActivatingABarcodeMakesItTheCurrentBarcodeAndRestartsTheNumbers) {
    ASSERT_TRUE(
        writer().execute("INSERT INTO barcodes (id, uuid, info) VALUES (1, 'b1', 'ABC123'), (2, 'b2', '');"));
    Options& options = AppContext().options();
    options.resetSequenceNumOnEdit = true;
    options.resetBatchNumOnEdit = true;
    Actions actions;
    QSignalSpy changed(&actions, &Actions::barcodeSelectionChanged);

    // A row without an id: nothing.
    QStandardItemModel model;
    // This item has text but no data under Qt::UserRole, so no id can be read from it although the
    // index is valid.
    model.appendRow(new QStandardItem("no id"));
    actions.barcodeActivateIndex(model.index(0, 0));
    EXPECT_EQ(changed.count(), 0);

    // An empty text changes nothing.
    actions.selectBarcode(BarcodeId(2));
    actions.barcodeActivate();
    EXPECT_STREQ(options.barcode.cstr ? options.barcode.cstr : "", "");

    auto* item = new QStandardItem("ABC123");
    item->setData(QVariant::fromValue(BarcodeId(1)), Qt::UserRole);
    model.appendRow(item);
    // Taken directly before the activation, so a change of version can come only from that call
    // and not from the steps above.
    const Version before = options.version;
    actions.barcodeActivateIndex(model.index(1, 0));
    EXPECT_EQ(actions.barcodeSelection().mode, BARCODESELECTION_Single);
    EXPECT_EQ(actions.barcodeId(), BarcodeId(1));
    EXPECT_STREQ(options.barcode.cstr, "ABC123");
    EXPECT_NE(options.version, before) << "the options are applied";
    std::vector<std::string> numbers;
    // Other requests may be sent when the options are applied, so the list is narrowed to the two
    // that restart the numbers. Their order is part of the check: sequence number first, then
    // batch number.
    for (const RequestRecorder::Request& request : sent())
        if (request.name == "SetSequenceNum" || request.name == "SetBatchNum")
            numbers.push_back(request.name);
    EXPECT_THAT(numbers, ElementsAre("SetSequenceNum", "SetBatchNum"));
}

// ---- viewing ----------------------------------------------------------------------------------------

TEST_F(CommandsTest, OnlyASavedImageIsViewedAndEachViewIsRequested) {
    // No main window receives the views: they are announced all the same, without an assertion (the
    // fixture fails on any).
    const std::string node = std::to_string(m_localNode.value);
    // Photo 1 is the only row that is both an image and saved. Photo 2 is an image still on the
    // camera, photo 3 a saved file that is no image, so each of them fails exactly one condition.
    // The two barcodes point to photos 1 and 2.
    ASSERT_TRUE(writer().execute(
        "INSERT INTO photos (id, uuid, node_id, name, location, is_image, is_saved) VALUES"
        " (1, 'p1', " +
        node +
        ", 'saved', 'Local Disk', 1, 1),"
        " (2, 'p2', " +
        node +
        ", 'oncamera', 'Camera', 1, 0),"
        " (3, 'p3', " +
        node +
        ", 'movie', 'Local Disk', 0, 1);"
        "INSERT INTO barcodes (id, uuid, info, photo_id) VALUES (1, 'b1', 'X', 1), (2, 'b2', 'Y', 2);"));
    Actions actions;
    QSignalSpy views(&actions, &Actions::viewPhoto);
    LogCapture log(LOGCATEGORY_App);
    for (const s64 photo : {2, 3}) {
        actions.selectPhoto(PhotoId(photo));
        actions.photoView();
    }
    EXPECT_EQ(views.count(), 0);
    actions.selectPhoto(PhotoId(1));
    // The same photo is viewed twice on purpose: a repeated view is announced and logged again,
    // not swallowed because the photo is already shown.
    actions.photoView();
    actions.photoView();
    ASSERT_EQ(views.count(), 2);
    EXPECT_EQ(views[0][0].value<PhotoId>(), PhotoId(1));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "viewing: saved"), 2U) << log.text();

    // A barcode's photo: only a saved image on the local disk; the photo selection stays.
    actions.selectPhoto(PhotoId(3));
    // Photo 3 stays selected meanwhile, so a view that used the photo selection instead of the
    // barcode's photo would show up. Barcode 2 leads to the unsaved photo and leaves the count at
    // 2; barcode 1 adds the third view, of photo 1.
    actions.selectBarcode(BarcodeId(2));
    actions.barcodeView();
    EXPECT_EQ(views.count(), 2);
    actions.selectBarcode(BarcodeId(1));
    actions.barcodeView();
    ASSERT_EQ(views.count(), 3);
    EXPECT_EQ(views[2][0].value<PhotoId>(), PhotoId(1));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "viewing barcode photo: saved"), 1U) << log.text();
    EXPECT_EQ(actions.photoId(), PhotoId(3));
}

// Activating a row does two things, selecting the photo and acting on its location. For a deleted
// photo neither may happen.
TEST_F(CommandsTest, ActivatingAPhotoOnTheCameraDownloadsItAndADeletedOneChangesNothing) {
    const std::string node = std::to_string(m_localNode.value);
    const std::string camera = std::to_string(m_cameras[0].value);
    ASSERT_TRUE(
        writer().execute("INSERT INTO photos (id, uuid, camera_id, node_id, name, location, is_saved) VALUES"
                         " (1, 'p1', " +
                         camera + ", " + node +
                         ", 'oncamera', 'Camera', 0),"
                         " (2, 'p2', " +
                         camera + ", " + node + ", 'gone', 'Deleted', 0);"));
    QStandardItemModel model;
    for (const s64 id : {1, 2}) {
        auto* item = new QStandardItem;
        item->setData(QVariant::fromValue(PhotoId(id)), Qt::UserRole);
        model.appendRow(item);
    }
    Actions actions;
    // The deleted photo goes first, while nothing is selected yet: the mode None afterwards then
    // proves that the selection was left alone.
    actions.photoActivate(model.index(1, 0));
    EXPECT_EQ(actions.photoSelection().mode, PHOTOSELECTION_None);
    EXPECT_THAT(sentNames(), IsEmpty());
    actions.photoActivate(model.index(0, 0));
    EXPECT_EQ(actions.photoSelection().mode, PHOTOSELECTION_Single);
    EXPECT_EQ(actions.photoId(), PhotoId(1));
    EXPECT_THAT(sentNames(), ElementsAre("Download"));
}

// The stored computed names are deliberately stale, so a recomputation is visible as any change of
// the text. With two photos selected both must stay stale; with photo 2 alone, its name changes
// and photo 1 keeps its own.
TEST_F(CommandsTest, RecomputingNamesActsOnlyOnASinglePhoto) {
    const std::string node = std::to_string(m_localNode.value);
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, name, computed_name) VALUES"
                                 " (1, 'p1', " +
                                 node + ", 'a', 'stale-a'), (2, 'p2', " + node + ", 'b', 'stale-b');"));
    QStandardItemModel model;
    for (const s64 id : {1, 2}) {
        auto* item = new QStandardItem;
        item->setData(QVariant::fromValue(PhotoId(id)), Qt::UserRole);
        model.appendRow(item);
    }
    Actions actions;
    actions.selectPhotoList({model.index(0, 0), model.index(1, 0)});
    actions.photoRecomputeName();
    EXPECT_EQ(sqlite3Query("SELECT computed_name FROM photos ORDER BY id;"), "stale-a\nstale-b\n");
    actions.selectPhoto(PhotoId(2));
    actions.photoRecomputeName();
    EXPECT_EQ(sqlite3Query("SELECT computed_name FROM photos WHERE id = 1;"), "stale-a\n");
    // Checks only that the name was replaced, because its exact text depends on the naming
    // options, which this test does not set.
    EXPECT_NE(sqlite3Query("SELECT computed_name FROM photos WHERE id = 2;"), "stale-b\n");
}

} // namespace qm::test
