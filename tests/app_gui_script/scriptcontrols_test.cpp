// The script panel without running scripts: its states, the texts it shows for a script, Auto Run,
// loading at start, -r at the application's start and the file dialog.

#include "script_bench.h"

#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/python/python_interp.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "support/logcapture.h"

#include <QCheckBox>
#include <QDir>

#include <unistd.h>

namespace qm::test {
namespace {

using ScriptControlsTest = ScriptBench;

// The four things a status change alters on the panel. Tests fill it by position (text, style, Run
// enabled, Stop enabled), as in {"Ready", "color: #00ff00;", true, false}, so the two booleans
// must keep their order here, in shown() and in each expectation.
struct Shown {
    QString text;
    QString style;
    bool run;
    bool stop;
};

// Reads the child widgets by object name instead of asking panel.status(), so the tests check what
// the operator sees. The lookups are dereferenced directly: all three object names have to exist
// in the panel.
Shown shown(const ScriptControls& panel) {
    return {panel.findChild<QLabel*>("labelStatus")->text(),
            panel.findChild<QLabel*>("labelStatus")->styleSheet(),
            panel.findChild<QPushButton*>("buttonRunScript")->isEnabled(),
            panel.findChild<QPushButton*>("buttonStopScript")->isEnabled()};
}

// Uses EXPECT rather than ASSERT, so one wrong field does not hide the others. The button messages
// name the expected text because a failure is reported at these lines, not at the caller's, and
// one test calls this for several states.
void expectShown(const ScriptControls& panel, const Shown& expected) {
    const Shown s = shown(panel);
    EXPECT_EQ(s.text, expected.text);
    EXPECT_EQ(s.style, expected.style);
    EXPECT_EQ(s.run, expected.run) << "Run for " << expected.text.toStdString();
    EXPECT_EQ(s.stop, expected.stop) << "Stop for " << expected.text.toStdString();
}

// A reply of the script thread, as it reaches the panel's node.
msg_t reply(u16 id, bool nack) {
    // Zero-initialised, so that every field besides the id and the flags is empty. The Nack flag
    // alone separates a failed run from a finished one.
    msg_t msg{};
    msg.msg_id = id;
    msg.flags = nack ? u32(MSGFLAG_Nack) : 0u;
    return msg;
}

TEST_F(ScriptControlsTest, FormAndFirstState) {
    ScriptControls panel;
    EXPECT_EQ(panel.objectName(), "ScriptControls");
    EXPECT_EQ(panel.windowTitle(), "Script Controls");
    EXPECT_EQ(panel.findChild<QCheckBox*>("checkboxAutoRun")->toolTip(),
              "Automatically run the current script when a new photo is taken");
    EXPECT_EQ(label(panel, "labelName")->text(), "");
    EXPECT_FALSE(panel.findChild<QCheckBox*>("checkboxAutoRun")->isChecked());
    // isHidden() and not isVisible(): the panel itself is never shown here, so isVisible() would
    // be false for every child and prove nothing, while isHidden() is true for a child only if it
    // was hidden explicitly.
    EXPECT_TRUE(panel.findChild<QCheckBox*>("checkboxAutoRun")->isHidden());
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_NoScript);
    expectShown(panel, {"No script loaded", "color: #ffffff;", false, false});
    string_t name{};
    // ASSERT, because the name compared below is filled in by this lookup through the panel's node
    // id.
    ASSERT_TRUE(msgnode_get_name(panel.nodeId(), name));
    EXPECT_STREQ(string_cstr(name), "scriptwidget");
    string_term(name);
}

// Every state, reached the way the panel reaches it, with its text, colour and buttons.
TEST_F(ScriptControlsTest, StatesShowTheirTextColourAndButtons) {
    // An empty JSON object is markup enough for a runnable script: the load ends in Ready, with
    // Run enabled.
    const std::string path = writeMarked("states.py", "{}");
    ScriptControls panel;
    panel.loadScript(String(path.c_str()));
    expectShown(panel, {"Ready", "color: #00ff00;", true, false});
    // No run is under way, yet the panel goes to Stopping and disables both buttons until a reply
    // arrives.
    panel.stopScript();
    expectShown(panel, {"Stopping...", "color: #f48120;", false, false});
    // The replies are made by hand and passed straight to handleReply(), so each final state is
    // reached without the script thread. Both carry the id 3400, which the panel accepts as the
    // answer to a run.
    const msg_t ack = reply(3400, false), nack = reply(3400, true);
    panel.handleReply(&ack);
    expectShown(panel, {"Finished", "color: #00ff00;", true, false});
    panel.handleReply(&nack);
    expectShown(panel, {"Error", "color: #f48120;", true, false});
    // A message that is no RunScript reply is a broken precondition, then shown as an error.
    expectAssertions();
    // Brings the panel back to Finished first. Without this the Error expected below could simply
    // be left over from the nack above.
    panel.handleReply(&ack);
    const msg_t other = reply(3401, false);
    panel.handleReply(&other);
    expectShown(panel, {"Error", "color: #f48120;", true, false});
    // The assertion is recorded for this thread and execution goes on, which is why the panel's
    // state can still be checked after it.
    EXPECT_NE(std::string(assert_thread_last()).find("ASSERT: false"), std::string::npos);
    // The stop met no running script and none waiting: it is forgotten, so no later run is refused.
    EXPECT_FALSE(PythonInterp(false).isStopped());
}

// What a load shows: the name, the description, Auto Run and the status.
TEST_F(ScriptControlsTest, LoadShowsNameDescriptionAndAutoRun) {
    struct Case {
        const char* what;
        std::string text;
        QString name;
        QString description;
        bool autorun;
        QString status;
    };
    // The markup decides what is shown, but only a script without a triple-quoted block ends in
    // Error. An empty block or invalid JSON still gives Ready, with the file's name standing in
    // for the missing "name". The string "true" does not count as a boolean, so Auto Run stays off
    // for it.
    const Case cases[] = {
        {"everything", R"("""{"name":"Timer","description":"Counts","autorun":true}""")", "Timer", "Counts",
         true, "Ready"},
        {"no name", R"("""{"autorun":false}""")", "script.py", "", false, "Ready"},
        {"autorun not a boolean", R"("""{"name":"N","autorun":"true"}""")", "N", "", false, "Ready"},
        {"empty block", R"("""""")", "script.py", "", false, "Ready"},
        {"invalid JSON", R"("""{name""")", "script.py", "", false, "Ready"},
        {"no block", "print(1)\n", "script.py", "", false, "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file. The sub-folder shows that the fallback name is the
        // file name alone: "script.py", not "sub/script.py".
        const std::string path = writeScript("sub/script.py", c.text);
        QWidget window;
        // The window owns the panel and deletes it at the end of each pass. The panel is made
        // before show() because Qt does not show a child added to an already visible parent; the
        // isVisible() checks below need the whole chain shown.
        auto* panel = new ScriptControls(&window);
        window.show();
        panel->loadScript(String(path.c_str()));
        // The full path is stored in the options for every case, including the one that ends in
        // Error.
        EXPECT_STREQ(filepath_cstr(AppContext().options().scriptFile), path.c_str());
        EXPECT_EQ(label(*panel, "labelName")->text(), c.name);
        EXPECT_EQ(label(*panel, "labelDescription")->text(), c.description);
        EXPECT_EQ(label(*panel, "labelDescription")->isVisible(), !c.description.isEmpty());
        auto* autoRun = panel->findChild<QCheckBox*>("checkboxAutoRun");
        EXPECT_EQ(autoRun->isChecked(), c.autorun);
        // The check box appears only for a script that asks for Auto Run; for the others it is
        // both unchecked and hidden.
        EXPECT_EQ(autoRun->isVisible(), c.autorun);
        EXPECT_EQ(label(*panel, "labelStatus")->text(), c.status);
    }
}

// A script that cannot run says so at the load and at every run asked of it, and sends nothing.
TEST_F(ScriptControlsTest, AScriptThatCannotRunShowsErrorAndRefusesEveryRun) {
    const std::string plain = writeScript("plain.py", "print('no markup')\n");
    const std::string missing = m_scripts.file("missing.py");
    // Two ways to be unable to run, a file without markup and a file that does not exist, must
    // behave alike.
    for (const std::string& path : {plain, missing}) {
        SCOPED_TRACE(path);
        ScriptControls panel;
        panel.loadScript(String(path.c_str()));
        EXPECT_FALSE(panel.isRunnable());
        // Run stays enabled although the script cannot run; that is how the click below reaches
        // the refusal and its message box.
        expectShown(panel, {"Error", "color: #f48120;", true, false});
        LogCapture log(LOGCATEGORY_App);
        {
            // A run the operator asked for (Run, F8) is answered in a box too; a script button's run
            // and an automatic run only in the log.
            ModalAnswerer answer;
            answer.button(QStringLiteral("OK"));
            answer.button(QStringLiteral("OK"));
            button(panel, "buttonRunScript")->click();
            panel.runScript();
            panel.actionTriggered(String("act"));
            // Three runs were asked for and two boxes answered, so actionTriggered() opened none.
            ASSERT_EQ(answer.answeredTexts().size(), 2u) << "Run and F8 were not answered in a box";
            for (const QString& text : answer.answeredTexts())
                EXPECT_TRUE(text.contains(QString::fromStdString(path) + " cannot run")) << text.toStdString();
        }
        const std::string refused = "script not runnable: " + path;
        // Here all three attempts count: the click, runScript() and actionTriggered() each log one
        // warning.
        EXPECT_EQ(log.count(LOGLEVEL_Warning, refused), 3u) << log.text();
        EXPECT_EQ(panel.status(), SCRIPTSTATUS_Error);
        // The refusal comes before any request is sent, so the error for a failed start must not
        // appear either.
        EXPECT_EQ(panel.requestsSent(), 0u);
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to start script execution"), 0u);
    }
}

TEST_F(ScriptControlsTest, AutoLoadScriptLoadsTheScriptFileWhenThePanelIsMade) {
    const std::string path = writeMarked("auto.py", R"({"name":"Auto"})");
    Options& options = AppContext().options();
    // The path is set while autoLoadScript is still off: the first panel shows that a stored path
    // alone loads nothing.
    filepath_set(options.scriptFile, path.c_str());
    {
        ScriptControls panel;
        EXPECT_EQ(panel.status(), SCRIPTSTATUS_NoScript);
        EXPECT_EQ(label(panel, "labelName")->text(), "");
    }
    // The panel looks at this option while it is being constructed, so it has to be set before the
    // second panel is made.
    options.autoLoadScript = true;
    ScriptControls panel;
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_Ready);
    EXPECT_EQ(label(panel, "labelName")->text(), "Auto");
    // The options belong to the application context and not to the panel, so the flag is put back
    // by hand.
    options.autoLoadScript = false;
}

// The command line's -r, for the duration of a test.
class RunFileArgs {
public:
    // The argument array points into this object's own strings, so the object must stay where it
    // was built, neither copied nor moved, while the arguments are in use.
    explicit RunFileArgs(const std::string& path) : m_path(path) {
        m_argv[0] = m_program.data();
        m_argv[1] = m_switch.data();
        m_argv[2] = m_path.data();
        args_parse(3, m_argv);
    }
    // Parses again with the program name alone, so that the -r does not carry over into a later
    // test.
    ~RunFileArgs() { args_parse(1, m_argv); }

private:
    std::string m_program = "orvanta6", m_switch = "-r", m_path;
    // Three arguments and a closing null pointer, as a C argv has it.
    char* m_argv[4] = {};
};

TEST_F(ScriptControlsTest, RunFileAtAppStartLoadsShowsAndRunsAnExistingScript) {
    tick();
    const std::string path = writeMarked("start.py", R"({"name":"Start"})", "pass\n");
    RunFileArgs args(path);
    // Neither the dock nor the panel is visible at this point, so the visibility checks after the
    // signal prove that the panel shows its parent along with itself.
    QWidget dock;
    auto* panel = new ScriptControls(&dock);
    panel->hide();
    LogCapture log(LOGCATEGORY_App);
    // The panel reacts to this signal, so it has to exist before the signal is emitted.
    emit gui().appStart();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "running script from command line: " + path), 1u) << log.text();
    EXPECT_STREQ(filepath_cstr(AppContext().options().scriptFile), path.c_str());
    EXPECT_TRUE(dock.isVisible());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(label(*panel, "labelName")->text(), "Start");
    // Checked before the next tick: the run is requested within the signal's handler, and the
    // reply is only awaited further down.
    EXPECT_EQ(panel->status(), SCRIPTSTATUS_Running);
    EXPECT_EQ(panel->requestsSent(), 1u);
    ASSERT_TRUE(tickUntil([&] { return panel->status() != SCRIPTSTATUS_Running; }));
    EXPECT_EQ(panel->status(), SCRIPTSTATUS_Finished) << log.text();
}

TEST_F(ScriptControlsTest, RunFileAtAppStartThatDoesNotExistLogsAndSendsNothing) {
    const std::string before = writeMarked("before.py", "{}");
    // A script file set earlier gives the test something to lose: a -r path that does not exist
    // must leave it untouched.
    filepath_set(AppContext().options().scriptFile, before.c_str());
    const std::string path = m_scripts.file("nowhere.py");
    RunFileArgs args(path);
    ScriptControls panel;
    LogCapture log(LOGCATEGORY_App);
    emit gui().appStart();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "script file does not exist: " + path), 1u) << log.text();
    EXPECT_STREQ(filepath_cstr(AppContext().options().scriptFile), before.c_str());
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_NoScript);
    EXPECT_EQ(panel.requestsSent(), 0u);
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(ScriptControlsTest, WithoutRunFileAppStartDoesNothing) {
    ScriptControls panel;
    LogCapture log(LOGCATEGORY_App);
    emit gui().appStart();
    // Stricter than looking for one message: without -r the start may log nothing at all at this
    // level.
    EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();
    EXPECT_EQ(panel.status(), SCRIPTSTATUS_NoScript);
}

// The file dialog, answered once with a file and once cancelled: the working folder is the same
// afterwards both times.
TEST_F(ScriptControlsTest, PromptForScriptLoadsTheChosenFileAndKeepsTheWorkingFolder) {
    const std::string path = writeMarked("chosen/pick.py", R"({"name":"Picked"})");
    const std::string work = m_scripts.file("work");
    // The folder is made here because writeMarked() only creates the folders of the file it
    // writes.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(work)));
    const QString previous = QDir::currentPath();
    // Moves away from "chosen", where the picked file lies, so a dialog that changed the working
    // folder to the file's would be noticed.
    ASSERT_EQ(::chdir(work.c_str()), 0);
    ScriptControls panel;
    {
        ModalAnswerer answer;
        answer.path(QString::fromStdString(path));
        button(panel, "buttonLoadScript")->click();
        // Zero pending means the queued answer was used, so a dialog really was opened.
        EXPECT_EQ(answer.pending(), 0);
        EXPECT_TRUE(answer.errors().empty());
        ASSERT_EQ(answer.answeredTitles().size(), 1u);
        EXPECT_EQ(answer.answeredTitles()[0], "Open Script");
    }
    EXPECT_EQ(QDir::currentPath(), QString::fromStdString(work));
    EXPECT_STREQ(filepath_cstr(AppContext().options().scriptFile), path.c_str());
    EXPECT_EQ(label(panel, "labelName")->text(), "Picked");
    {
        ModalAnswerer answer;
        // An empty path stands for cancelling the dialog. The script loaded before must then stay,
        // both in the options and on the panel.
        answer.path(QString());
        panel.promptForScript();
        EXPECT_EQ(answer.pending(), 0);
    }
    EXPECT_EQ(QDir::currentPath(), QString::fromStdString(work));
    EXPECT_STREQ(filepath_cstr(AppContext().options().scriptFile), path.c_str());
    EXPECT_EQ(label(panel, "labelName")->text(), "Picked");
    // The working folder belongs to the whole process, so it is set back for whatever runs next.
    ASSERT_TRUE(QDir::setCurrent(previous));
}

} // namespace
} // namespace qm::test
