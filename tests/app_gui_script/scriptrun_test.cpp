// The script panel running scripts in the embedded interpreter: what a script receives, the status
// from request to reply, stopping, Auto Run for the photos of simulated cameras, and a panel that
// goes while its run is outstanding.

#include "script_bench.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/python/python_interp.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/schema/schema_context.h"
#include "support/gui/mesa_leaks.h"
#include "support/logcapture.h"

#include <QCheckBox>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTest>

#include <fstream>
#include <sstream>

namespace qm::test {
namespace {

// On the windowed platform (xvfb-run): one of the runs starts from the main window's Scripts menu.
class ScriptRunTest : public ScriptBench {
protected:
    // Set in the constructor because GoogleTest runs it before SetUp(), so the flag is already in
    // place when the base class sets up.
    ScriptRunTest() { m_windowed = true; }
    void SetUp() override {
        ScriptBench::SetUp();
        tick();
        // Only the path is chosen here; the file comes into being with the first recorded run.
        // Until then runs() returns an empty list.
        m_out = m_scripts.file("runs.txt");
    }

    // A script with the markup that appends one JSON line per run to the output file: its argv after
    // the path and its parameters (top-level names) in the order the script received them.
    std::string writeRecorder(const std::string& name, const std::string& markup) {
        // The list comes first in the script, so it sees the module's names before the script adds
        // its own. It keeps string values only and drops names starting with two underscores, such
        // as __name__ and __doc__, the latter being the markup itself. A Python dict keeps
        // insertion order, so the list shows the order in which the parameters were set. Mode 'a'
        // adds a line per run instead of replacing the file.
        return writeMarked(
            name, markup,
            "received = [[k, v] for k, v in vars().items() if isinstance(v, str) and k[:2] != '__']\n"
            "import json, sys\n"
            "with open(" +
                quoted(m_out) +
                ", 'a') as f:\n"
                "    f.write(json.dumps({'argv': sys.argv[1:], 'params': received}) + '\\n')\n");
    }
    // Makes a Python string literal without escaping anything, so the text must hold no single
    // quote or backslash.
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }

    // The runs recorded so far, one JSON object each.
    std::vector<QJsonObject> runs() const {
        // Reads the whole file anew on each call, so it can be polled while scripts are still
        // adding lines. A file that does not exist yet gives an empty result, not an error.
        std::vector<QJsonObject> out;
        std::ifstream in(m_out);
        std::string line;
        while (std::getline(in, line))
            out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
        return out;
    }
    static QStringList argvOf(const QJsonObject& run) {
        QStringList out;
        for (const QJsonValue& v : run["argv"].toArray())
            out << v.toString();
        return out;
    }
    // Turns each recorded pair into one string, so ["count", "3"] becomes "count=3" and a whole
    // run compares with a single list.
    static QStringList paramsOf(const QJsonObject& run) {
        QStringList out;
        for (const QJsonValue& pair : run["params"].toArray())
            out << pair.toArray()[0].toString() + "=" + pair.toArray()[1].toString();
        return out;
    }
    // Waits only for the end of Running. It returns true at once if no run was started, and also
    // when a run ends in Error, so callers check the status or the recorded runs themselves. It
    // does not wait out Stopping.
    bool waitUntilDone(ScriptControls& panel) {
        return tickUntil([&] { return panel.status() != SCRIPTSTATUS_Running; });
    }

    std::string m_out;
};

// One parameter of each kind the test covers, plus "off", which starts disabled and is therefore
// left out until it is checked.
const char* const k_seven = R"({"name":"Seven","ui":[
    {"name":"count","type":"integer","value":3},
    {"name":"ratio","type":"decimal","value":0.25},
    {"name":"flag","type":"boolean","value":true},
    {"name":"mode","ui":"list","items":["a","b"],"value":"b"},
    {"name":"at","type":"time","value":"00:01:05"},
    {"name":"act","type":"action","value":"Act"},
    {"name":"off","type":"integer","value":9,"enable":false}]})";

TEST_F(ScriptRunTest, ScriptReceivesArgvAndItsEnabledParametersInDisplayOrder) {
    const std::string path = writeRecorder("seven.py", k_seven);
    // The row gives photo 7 a uuid, which is what a script receives for a selected photo, not the
    // id.
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, origin) VALUES (7, 'uuid-seven', 'PHOTO');"));
    ScriptControls panel;
    panel.loadScript(String(path.c_str()));
    ASSERT_EQ(panel.status(), SCRIPTSTATUS_Ready);
    // Parameters arrive as strings in display order: true becomes "1", and the time 00:01:05
    // becomes 65 seconds (1 * 60 + 5). "off" is missing because it is disabled.
    const QStringList params = {"count=3", "ratio=0.25", "flag=1", "mode=b", "at=65", "act=Act"};

    // Run with no photo selected.
    button(panel, "buttonRunScript")->click();
    // These checks come before any tick, so they see the state set by the click itself and not yet
    // the script's reply.
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_Running);
    EXPECT_EQ(label(panel, "labelStatus")->text(), "Running...");
    EXPECT_FALSE(button(panel, "buttonRunScript")->isEnabled());
    EXPECT_TRUE(button(panel, "buttonStopScript")->isEnabled());
    ASSERT_TRUE(waitUntilDone(panel));
    EXPECT_EQ(label(panel, "labelStatus")->text(), "Finished");
    EXPECT_EQ(label(panel, "labelStatus")->styleSheet(), "color: #00ff00;");

    // The action button, without and with a selected photo.
    auto* act = qobject_cast<QPushButton*>(param(*panel.scriptArea(), "act")->editor());
    act->click();
    ASSERT_TRUE(waitUntilDone(panel));
    // From here on a photo is selected, so its uuid joins the arguments of both remaining runs.
    gui().actions()->selectPhoto(PhotoId(7));
    ASSERT_EQ(gui().actions()->photoId().value, 7);
    act->click();
    ASSERT_TRUE(waitUntilDone(panel));
    // The disabled parameter, once checked, goes along.
    param(*panel.scriptArea(), "off")->setChecked(true);
    panel.runScript();
    ASSERT_TRUE(waitUntilDone(panel));

    const std::vector<QJsonObject> r = runs();
    // Four runs, in order: Run without a photo gives no arguments; the action button gives "act";
    // the action button with a photo gives "act" and then the uuid; a plain run with the photo
    // gives the uuid alone.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(argvOf(r[0]), QStringList{});
    EXPECT_EQ(paramsOf(r[0]), params);
    EXPECT_EQ(argvOf(r[1]), QStringList{"act"});
    EXPECT_EQ(argvOf(r[2]), (QStringList{"act", "uuid-seven"}));
    EXPECT_EQ(paramsOf(r[2]), params);
    EXPECT_EQ(argvOf(r[3]), QStringList{"uuid-seven"});
    // "off" comes last because it is the last parameter on display; the others keep their places.
    EXPECT_EQ(paramsOf(r[3]), params + QStringList{"off=9"});
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_Finished);
}

TEST_F(ScriptRunTest, ADecimalParameterReachesTheScriptWithItsDecimals) {
    const std::string path = writeMarked(
        "decimal.py", R"({"ui":[{"name":"p","type":"decimal","value":0.125,"decimals":3,"step":0.005}]})");
    ScriptControls panel;
    panel.loadScript(String(path.c_str()));
    ASSERT_EQ(panel.status(), SCRIPTSTATUS_Ready);
    struct Run {
        int ups;           // Up keys on the editor before the run
        const char* value; // what the script receives
    };
    // The first run sends the value as loaded. For the second, one Up key adds the step, 0.125 +
    // 0.005 = 0.130, and the script receives "0.13", without the trailing zero. The second case
    // builds on the first leaving the value unchanged.
    for (const Run& run : {Run{0, "0.125"}, Run{1, "0.13"}}) {
        SCOPED_TRACE(run.value);
        QWidget* editor = param(*panel.scriptArea(), "p")->editor();
        for (int i = 0; i < run.ups; ++i)
            QTest::keyClick(editor, Qt::Key_Up);
        // A new capture for each run, so the count of one refers to this run alone.
        LogCapture log(LOGCATEGORY_Script);
        QTest::mouseClick(button(panel, "buttonRunScript"), Qt::LeftButton);
        ASSERT_TRUE(waitUntilDone(panel));
        EXPECT_EQ(log.count(LOGLEVEL_Info, std::string("script parameter [p]: \"") + run.value + "\""), 1u)
            << log.text();
    }
}

TEST_F(ScriptRunTest, TheBundledDemoRunFromTheScriptsMenuEndsOnlyItself) {
    MainWindow window;
    gui().setMainWindowForTests(&window);
    // Declared after the window, so it is destroyed first: the application lets go of the pointer
    // before the window dies, also when an ASSERT leaves the test early.
    const auto release = qScopeGuard([this] { gui().setMainWindowForTests(nullptr); });
    window.show();
    // The clicks below aim at positions inside the window, so it has to be on the screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));

    // Scripts > demo capture, picked with the mouse from the menu bar.
    LogCapture log(LOGCATEGORY_App);
    QMenuBar* bar = window.menuBar();
    QMenu* scripts = window.findChild<QMenu*>(QStringLiteral("menuScripts"));
    ASSERT_NE(scripts, nullptr);
    // A title in the menu bar is no widget of its own, so the click goes to the bar, at the centre
    // of the area the title occupies.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier,
                      bar->actionGeometry(scripts->menuAction()).center());
    ASSERT_TRUE(QTest::qWaitFor([scripts] { return scripts->isVisible(); }, 60000));
    QAction* demo = nullptr;
    for (QAction* action : scripts->actions())
        if (action->text() == QLatin1String("demo capture")) demo = action;
    ASSERT_NE(demo, nullptr);
    QTest::mouseClick(scripts, Qt::LeftButton, Qt::NoModifier, scripts->actionGeometry(demo).center());
    ScriptControls* panel = window.scriptControls();
    // Checked right after the click, with no tick between: choosing the entry loads the script
    // directly.
    ASSERT_EQ(panel->status(), SCRIPTSTATUS_Ready);
    std::vector<std::string> errors;
    for (const LogCapture::Line& line : log.lines())
        if (line.level == "Error") errors.push_back(line.category + ": " + line.message);
    // errors.front() would be invalid on an empty list, but GoogleTest evaluates the streamed
    // message only when the check fails, and then there is at least one entry.
    EXPECT_TRUE(errors.empty()) << "loading logged errors: " << errors.front();
    // The script has to offer this parameter, otherwise the closing checks that nothing quit would
    // say little.
    ASSERT_NE(param(*panel->scriptArea(), "Shut down when done"), nullptr)
        << names(*panel->scriptArea()).join("|").toStdString();

    QTest::mouseClick(button(*panel, "buttonRunScript"), Qt::LeftButton);
    EXPECT_TRUE(tickUntil([&] { return panel->status() != SCRIPTSTATUS_Running; }, 180));
    EXPECT_EQ(label(*panel, "labelStatus")->text(), "Finished");
    // The query's output ends in a line break, hence "3\n": three cameras are ready, and below
    // three photos are saved to the local disk.
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM cameras WHERE status = 'Ready';"), "3\n");
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM photos WHERE is_saved = 1 AND location = 'Local Disk';"),
              "3\n");
    EXPECT_TRUE(window.isVisible()) << "the window stays open";
    // The capture has been running since before the script was loaded, so this covers the load as
    // well as the run.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "request to shutdown application"), 0u) << "no quit was asked for";
}

TEST_F(ScriptRunTest, ARaisingScriptEndsInError) {
    const std::string path = writeMarked("raise.py", "{}", "raise ValueError('no')\n");
    ScriptControls panel;
    panel.loadScript(String(path.c_str()));
    panel.runScript();
    // The script's exception is not known yet: the panel shows Running first and turns to Error
    // only with the reply.
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_Running);
    ASSERT_TRUE(waitUntilDone(panel));
    EXPECT_EQ(label(panel, "labelStatus")->text(), "Error");
    EXPECT_EQ(label(panel, "labelStatus")->styleSheet(), "color: #f48120;");
    // An error does not lock the panel; the same script can be started again.
    EXPECT_TRUE(button(panel, "buttonRunScript")->isEnabled());
}

TEST_F(ScriptRunTest, StopDuringTheTimelapseLoop) {
    const std::string timelapse = QM_TEST_DATA "/../../resources/scripts/Timelapse.py";
    ScriptControls panel;
    panel.loadScript(String(timelapse.c_str()));
    ASSERT_EQ(panel.status(), SCRIPTSTATUS_Ready);
    EXPECT_EQ(label(panel, "labelName")->text(), "Timelapse");
    EXPECT_EQ(names(*panel.scriptArea()), (QStringList{"interval", "count", "mode", "shoot_now"}));
    LogCapture log(LOGCATEGORY_Script);
    panel.runScript();
    // Waits for a line the script itself logs. Only then is it certain that Stop meets a running
    // script and not a request still waiting for its turn.
    ASSERT_TRUE(tickUntil([&] {
        return log.count(LOGLEVEL_Info, "timelapse: 100 shots, every 10 s, mode Interval") == 1;
    })) << log.text();
    ASSERT_EQ(panel.status(), SCRIPTSTATUS_Running);
    button(panel, "buttonStopScript")->click();
    EXPECT_EQ(label(panel, "labelStatus")->text(), "Stopping...");
    EXPECT_FALSE(button(panel, "buttonRunScript")->isEnabled());
    EXPECT_FALSE(button(panel, "buttonStopScript")->isEnabled());
    // waitUntilDone() would return immediately here, since the status is already Stopping and no
    // longer Running.
    ASSERT_TRUE(tickUntil([&] { return panel.status() != SCRIPTSTATUS_Stopping; }));
    // Both endings are accepted; what matters is that the panel leaves Stopping and allows a new
    // run.
    EXPECT_TRUE(panel.status() == SCRIPTSTATUS_Finished || panel.status() == SCRIPTSTATUS_Error)
        << panel.status();
    EXPECT_TRUE(button(panel, "buttonRunScript")->isEnabled());
}

// Auto Run: a run with argv [uuid] for each photo of a simulated camera; none for photos the API
// took or ids that are no photo.
TEST_F(ScriptRunTest, AutoRunRunsOncePerCameraPhoto) {
    set_config("qmcamera.test_photo_path", QM_TEST_DATA "/../../resources/demo-photos");
    set_config("qmcamera.num_test_devices", "2");
    // Each camera in the Ready state adds one, and the wait ends when both simulated devices are
    // there. Shooting earlier could give fewer than the two photos expected below.
    ASSERT_TRUE(tickUntil([&] {
        int ready = 0;
        for (const auto& [id, status] : SchemaContext().findCameraIdsWithStatus())
            ready += status == CAMERASTATUS_Ready;
        return ready == 2;
    })) << "the simulated cameras did not become ready";

    const std::string path = writeRecorder("auto.py", R"({"name":"Auto","autorun":true})");
    ScriptControls panel;
    panel.loadScript(String(path.c_str()));
    ASSERT_TRUE(panel.findChild<QCheckBox*>("checkboxAutoRun")->isChecked());
    int taken = 0;
    // Counts the photos on the signal itself, apart from the runs, so a missing run can be told
    // from a missing photo.
    QObject::connect(&gui(), &GUIApplication::photoTaken, [&](PhotoId) { ++taken; });
    gui().actions()->cameraMultiShoot();
    // Both conditions are needed: a script writes its line before its reply arrives, so with two
    // lines in the file the second run may still be shown as Running.
    ASSERT_TRUE(tickUntil([&] { return runs().size() == 2 && panel.status() == SCRIPTSTATUS_Finished; }))
        << "runs: " << runs().size();
    EXPECT_EQ(taken, 2);
    const std::string uuids = sqlite3Query("SELECT uuid FROM photos ORDER BY id;");
    QStringList seen;
    for (const QJsonObject& run : runs()) {
        const QStringList argv = argvOf(run);
        // ASSERT, because argv[0] is read next. Exactly one argument also means that no action
        // name was passed.
        ASSERT_EQ(argv.size(), 1);
        EXPECT_NE(uuids.find(argv[0].toStdString()), std::string::npos) << uuids;
        seen << argv[0];
    }
    // Two runs for the same photo would also have passed the checks so far; different uuids show
    // one run per photo.
    EXPECT_NE(seen[0], seen[1]);

    // Photos the API took, and ids that are no photo, start nothing.
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, origin) VALUES (900, 'from-api', 'api');"));
    LogCapture log(LOGCATEGORY_App);
    // Calls the handler directly, so the status and the request count can be compared right away.
    // The count stays at 2, one for each camera photo above.
    panel.handlePhotoTaken(PhotoId(900));
    panel.handlePhotoTaken(PhotoId(0));
    panel.handlePhotoTaken(PhotoId(-4));
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_Finished) << "a run was started";
    EXPECT_EQ(panel.requestsSent(), 2u);
    // With Auto Run unchecked a camera's photo starts nothing either.
    panel.findChild<QCheckBox*>("checkboxAutoRun")->setChecked(false);
    // Uses a photo that did start a run earlier, so the unchecked box is the only thing that can
    // hold it back now.
    panel.handlePhotoTaken(
        PhotoId(SchemaContext().findPhotoIdByUuid(String(seen[0].toUtf8().constData())).value));
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_Finished);
    EXPECT_EQ(panel.requestsSent(), 2u);
    // Sets the device count back to zero, so the simulated cameras are not left configured for a
    // later test.
    set_config("qmcamera.num_test_devices", "0");
}

// A script that shoots with the origin "api" under Auto Run: its photos start no run of their own.
TEST_F(ScriptRunTest, PhotosATimelapseShootsNowNeverStartItAgain) {
    set_config("qmcamera.test_photo_path", QM_TEST_DATA "/../../resources/demo-photos");
    set_config("qmcamera.num_test_devices", "2");
    ASSERT_TRUE(tickUntil([&] {
        int ready = 0;
        for (const auto& [id, status] : SchemaContext().findCameraIdsWithStatus())
            ready += status == CAMERASTATUS_Ready;
        return ready == 2;
    })) << "the simulated cameras did not become ready";

    const std::string timelapse = QM_TEST_DATA "/../../resources/scripts/Timelapse.py";
    ScriptControls panel;
    panel.loadScript(String(timelapse.c_str()));
    // Has to follow loadScript(), which sets the check box from the script's markup.
    panel.findChild<QCheckBox*>("checkboxAutoRun")->setChecked(true);
    int taken = 0;
    QObject::connect(&gui(), &GUIApplication::photoTaken, [&](PhotoId) { ++taken; });
    qobject_cast<QPushButton*>(param(*panel.scriptArea(), "shoot_now")->editor())->click();
    EXPECT_EQ(panel.requestsSent(), 1u);
    // Waits for the photos as well as the reply, in whichever order they come: the count below
    // proves something only once both photos have been reported with Auto Run on.
    ASSERT_TRUE(tickUntil([&] { return taken == 2 && panel.status() == SCRIPTSTATUS_Finished; }))
        << "photos taken: " << taken << ", status " << int(panel.status());
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM photos WHERE origin = 'api';"), "2\n");
    // Still the one request made by the click, after two photos.
    EXPECT_EQ(panel.requestsSent(), 1u) << "a photo of the script started it again";
    set_config("qmcamera.num_test_devices", "0");
}

// A panel that goes while its run is outstanding detaches its node; the late reply reaches no one
// and leaves the next panel alone.
TEST_F(ScriptRunTest, APanelDestroyedDuringARunDropsItsLateReply) {
    // Loops until check_status() tells it to end, so the run surely outlasts the panel that
    // started it.
    const std::string waiting = writeMarked("wait.py", "{}",
                                            "import apphooks, time\n"
                                            "print('waiting')\n"
                                            "while apphooks.check_status():\n"
                                            "    time.sleep(0.01)\n");
    const std::string quick = writeMarked("quick.py", "{}", "pass\n");
    // Lives outside the inner block, because the warning looked for below is logged when the panel
    // is destroyed at the end of that block.
    LogCapture script(LOGCATEGORY_Script);
    {
        ScriptControls panel;
        panel.loadScript(String(waiting.c_str()));
        panel.runScript();
        // The printed line proves that the run has begun, so the panel goes with a request that is
        // really unanswered.
        ASSERT_TRUE(tickUntil([&] { return script.count(LOGLEVEL_Info, "waiting") == 1; })) << script.text();
    }
    bool reported = false;
    for (const LogCapture::Line& line : script.lines())
        reported |=
            line.level == "Warning" && line.message.find("msgnode detached with outstanding requests") == 0;
    EXPECT_TRUE(reported) << script.text();
    ScriptControls next;
    next.loadScript(String(quick.c_str()));
    // The first panel's Stop button is gone with the panel, so the stop is given through an
    // interpreter object made here. It acts on the script that is already running, so this state
    // is shared between such objects.
    PythonInterp interp(false);
    interp.stop();
    // Waits for the stop mark to clear too, not just for the script to end; a mark still set could
    // be taken as a stop for the next run.
    ASSERT_TRUE(tickUntil([&] { return !interp.isRunning() && !interp.isStopped(); }));
    // The script thread answers in order: once the next panel's run is answered, the first reply
    // has been delivered (and dropped) before it.
    next.runScript();
    ASSERT_TRUE(tickUntil([&] { return next.status() != SCRIPTSTATUS_Running; }));
    // Had the first run's reply reached this panel, it could have ended the wait in place of its
    // own.
    EXPECT_EQ(next.status(), SCRIPTSTATUS_Finished);
}

} // namespace
} // namespace qm::test
