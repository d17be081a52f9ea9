// The main window's command surface: the form's actions, the menu bar and its menus, the keys the
// window carries, where every menu entry and every command of the application's commands object
// leads, the rule by which a command shows a dock, and the Help menu's notice entry.

#include "mainwindow_fixture.h"
#include "menu_keys.h"

#include "qm/app/app_context.h"
#include "qm/app/app_notice.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/dialog/dialog_about.h"
#include "qm/app/gui/dialog/dialog_notice.h"
#include "qm/app/gui/dialog/dialog_options.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_shortcuts.h"
#include "qm/app/gui/widget/widget_session.h"
#include "qm/app/platform.h"
#include "qm/app/platform_glue.h"
#include "qm/app/productinfo.h"
#include "qm/core/log.h"
#include "qm/core/time.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"
#include "support/fakefilemanager.h"
#include "support/logcapture.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include <gmock/gmock.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// The entries of a menu: texts, "-" for a separator, "(hidden) " before an entry that does not show.
QStringList entries(const QMenu* menu) {
    QStringList out;
    // Hidden entries are marked rather than left out, so a list check covers their position too:
    // an invisible Notice entry gives "(hidden) Notice".
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator())
            out << QStringLiteral("-");
        else
            out << (action->isVisible() ? QString() : QStringLiteral("(hidden) ")) + action->text();
    }
    return out;
}

// The menu of the menu bar with that title.
QMenu* bar_menu(QMainWindow* window, const char* title) {
    // The comparison includes the ampersand of the Alt key, so callers pass "&File" and not
    // "File". An entry with the right title but no menu is passed over, and without a match the
    // result is null.
    for (QAction* action : window->menuBar()->actions())
        if (action->menu() && action->text() == QLatin1String(title)) return action->menu();
    return nullptr;
}

// Answers the next modal dialog: records its class, title and parent, then rejects it. Looks again
// on a zero timer until one is open (the dialog's own event loop runs the timer).
class DialogCloser : public QObject {
public:
    // The timer fires only while an event loop runs, so the closer has to be made before the call
    // that opens the dialog. It is also the timer's receiver, so a look still pending when the
    // closer is destroyed is dropped.
    DialogCloser() { QTimer::singleShot(0, this, &DialogCloser::look); }
    bool answered = false;
    // Kept as text, because the dialog itself may be gone by the time the test reads it.
    std::string className;
    QString title;
    QWidget* parent = nullptr;

private:
    void look() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            QTimer::singleShot(0, this, &DialogCloser::look);
            return;
        }
        // Everything is read before reject, which ends the dialog's event loop and lets the code
        // that opened it go on and destroy it.
        answered = true;
        className = dialog->metaObject()->className();
        title = dialog->windowTitle();
        parent = dialog->parentWidget();
        dialog->reject();
    }
};

// Translates a few texts, each in one context only, so a text looked up in the wrong context
// stays English.
class ContextTranslator : public QTranslator {
public:
    // The rows keep the pointers and copy no text, so they are meant for string literals.
    struct Row {
        const char* context;
        const char* source;
        const char* translation;
    };
    // A translator without a loaded file counts as empty by default; this one takes its texts from
    // the rows, so it has to say otherwise.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
        // Context and source must both match, so "Cut" in "MainWindow" and "Cut" in
        // "qm::MainWindow" are two separate rows. The first match wins; the disambiguation and the
        // plural number are ignored.
        for (const Row& row : rows)
            if (qstrcmp(context, row.context) == 0 && qstrcmp(source, row.source) == 0)
                return QString::fromUtf8(row.translation);
        // A null string means that there is no translation here, and Qt then falls back to the
        // source text.
        return QString();
    }
    std::vector<Row> rows;
};

// The platform of the update checks: records each check the user asks for.
class UpdatePlatform : public LinuxPlatform {
public:
    // Reports success without starting anything, so no real updater runs during the test.
    bool startUpdater(UpdateController&, String&) override { return true; }
    void checkForUpdates(UpdateController&) override { ++checks; }
    int checks = 0;
};

// Records every focus-in with its reason.
class FocusProbe : public QObject {
public:
    // Installed on the application object, it sees an event before the receiver does. The latest
    // focus-in overwrites the one before, so a test resets the fields first. Returning false lets
    // the event travel on, and the focus moves as it would without the probe.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            widget = qobject_cast<QWidget*>(watched);
            reason = static_cast<QFocusEvent*>(event)->reason();
        }
        return false;
    }
    QWidget* widget = nullptr;
    Qt::FocusReason reason = Qt::OtherFocusReason;
};

// The form's single-key actions in the order the window carries them.
const char* const kWindowLevel[] = {
    "actionSelectAperture", "actionSelectShutterSpeed", "actionSelectIso",          "actionSelectExposure",
    "actionSelectQuality",  "actionSelectMeteringMode", "actionSelectWhiteBalance", "actionTakePhoto",
    "actionMultiShot",      "actionAutofocus",          "actionRunScript",          "actionExitFullScreen"};

class MainWindowMenusTest : public MainWindowTest {
protected:
    // The window shown and active, as when a user works in it.
    MainWindow* activeWindow() {
        MainWindow* w = makeWindow();
        w->show();
        activate(w);
        return w;
    }
    // Asks the display for the keyboard once the window is on screen, and waits until it has it.
    static void activate(MainWindow* w) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w, 30000)) << "the main window was never shown";
        w->activateWindow();
        // A virtual display may run no window manager to grant the request before this, so Qt is
        // also told directly which window is active.
        QApplication::setActiveWindow(w);
        EXPECT_TRUE(QTest::qWaitForWindowActive(w, 30000)) << "the main window did not become active";
    }
    QWidget* focused() const { return QApplication::focusWidget(); }
    // Whether the keyboard focus lies on the widget or inside it.
    static bool holdsFocus(const QWidget* widget) {
        // A panel may pass the focus on to one of its children, so focus inside it counts too.
        // With no focused widget at all the answer is false.
        QWidget* focus = QApplication::focusWidget();
        return focus && (focus == widget || widget->isAncestorOf(focus));
    }
};

// ---- the form --------------------------------------------------------------------------------------

TEST_F(MainWindowMenusTest, FormActionsCarryTheirTextsKeysAndTooltips) {
    // Text and tooltip are separate columns because they can differ: "Browse Photos ..." loses its
    // dots in the tooltip "Browse Photos".
    struct Case {
        const char* name;
        const char* text;
        const char* key; // portable text, "" for none
        const char* tooltip;
    };
    const Case cases[] = {
        {"actionOptions", "Options", "", "Options"},
        {"actionExit", "Exit", "", "Exit"},
        {"actionResetLayout", "Reset Workspace", "", "Reset Workspace"},
        {"actionAbout", "About Orvanta 6", "", "About Orvanta 6"},
        {"actionFullScreen", "Full Screen", "", "Full Screen"},
        {"actionSelectAperture", "Select Aperture", "A", "Select Aperture"},
        {"actionSelectShutterSpeed", "Select Shutter Speed", "S", "Select Shutter Speed"},
        {"actionSelectIso", "Select Iso", "I", "Select Iso"},
        {"actionSelectExposure", "Select Exposure", "E", "Select Exposure"},
        {"actionSelectQuality", "Select Quality", "Q", "Select Quality"},
        {"actionSelectMeteringMode", "Select Metering Mode", "M", "Select Metering Mode"},
        {"actionSelectWhiteBalance", "Select White Balance", "W", "Select White Balance"},
        {"actionTakePhoto", "Take Photo", "T", "Take Photo"},
        {"actionRunScript", "Run Script", "R", "Run Script"},
        {"actionAutofocus", "Auto Focus", "F", "Auto Focus"},
        {"actionCheckUpdate", "Check for Update", "", "Check for Update"},
        {"actionNotice", "Notice", "", "Notice"},
        {"actionLoadScript", "Load Custom Script ...", "", "Load Custom Script"},
        {"actionBrowse", "Browse Photos ...", "", "Browse Photos"},
        {"actionExitFullScreen", "Exit Full Screen", "Esc", "Exit Full Screen"},
        {"actionLocateLog", "Locate Log File", "", "Locate Log File"},
        {"actionMultiShot", "Multi Shot", "Z", "Multi Shot"},
        {"actionDocumentation", "Documentation", "", "Documentation"},
        {"actionLanguage", "Language", "", "Language"},
        {"actionMinimiseToSystemTray", "Minimise to System Tray", "", "Minimise to System Tray"},
        {"actionSaveLayout", "Save Workspace ...", "", "Save Workspace"},
        {"actionDeleteLayout", "Delete Workspace ...", "", "Delete Workspace"},
        {"actionQRCodeGenerator", "Download QR Code Generator", "", "Download QR Code Generator"},
    };
    // Set before the window is made, so that the single-letter keys are in force when the cases
    // ask the actions for them.
    AppContext().options().legacyShortcuts = true;
    MainWindow* w = makeWindow();
    EXPECT_EQ(w->objectName(), QStringLiteral("MainWindow"));
    QStringList formActions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QAction* action = formAction(c.name);
        ASSERT_NE(action, nullptr);
        formActions << action->objectName();
        EXPECT_EQ(action->parent(), w);
        EXPECT_EQ(action->text(), QString::fromUtf8(c.text));
        // An empty key text gives an empty key sequence, so the actions listed without a key are
        // held to having none.
        EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromUtf8(c.key), QKeySequence::PortableText));
        EXPECT_EQ(action->toolTip(), QString::fromUtf8(c.tooltip));
    }

    // The window carries the twelve single-key actions, in this order and in no menu.
    QStringList carried;
    // The window may carry other actions besides the form's, so the list is cut down to the names
    // gathered in the loop before its order is compared.
    for (QAction* action : w->actions())
        if (formActions.contains(action->objectName())) carried << action->objectName();
    QStringList expected;
    for (const char* name : kWindowLevel)
        expected << QString::fromUtf8(name);
    EXPECT_EQ(carried, expected);
    for (const char* name : kWindowLevel) {
        // associatedObjects names what the action was added to. The window is expected among these
        // objects, but a menu is not.
        for (QObject* holder : formAction(name)->associatedObjects())
            EXPECT_EQ(qobject_cast<QMenu*>(holder), nullptr) << name << " is in a menu";
    }

    // The keyboard shortcuts switch the eleven letters (all but Esc), recorded with their keys.
    ASSERT_NE(w->shortcuts(), nullptr);
    QStringList legacy;
    QList<QKeySequence> keys;
    for (QAction* action : w->shortcuts()->legacyActions())
        legacy << action->objectName();
    // The last name in kWindowLevel is actionExitFullScreen, so removing it turns the twelve names
    // into the eleven letter actions. An action added after it in that array would break this
    // step.
    expected.removeLast();
    EXPECT_EQ(legacy, expected);
    // The keys are gathered in the same order as the actions, so legacyKeys has to match
    // legacyActions position by position.
    for (const char* name : kWindowLevel)
        if (qstrcmp(name, "actionExitFullScreen") != 0) keys << formAction(name)->shortcut();
    EXPECT_EQ(w->shortcuts()->legacyKeys(), keys);
}

// Two translation contexts are in play: the form's texts are looked up in "MainWindow", while the
// Edit menu is looked up in "qm::MainWindow".
TEST_F(MainWindowMenusTest, FormTextsAndEditMenuAreTranslatedInTheirOwnContextsAndKeysFollowTheTranslation) {
    ContextTranslator translator;
    translator.rows = {
        {"MainWindow", "Options", "Optionen"},
        {"MainWindow", "T", "P"}, // a key comes from its translated text
        {"MainWindow", "Cut", "Falscher Kontext"},
        {"qm::MainWindow", "&Edit", "&Bearbeiten"},
        {"qm::MainWindow", "Cut", "Ausschneiden"},
        {"qm::MainWindow", "Options", "Falscher Kontext"},
    };
    // The translator is needed only while the window is built, since the texts and keys checked
    // here are the ones set at that time.
    QCoreApplication::installTranslator(&translator);
    MainWindow* w = makeWindow();
    QCoreApplication::removeTranslator(&translator);

    // The rows reading "Falscher Kontext" are traps: a lookup of "Options" in "qm::MainWindow", or
    // of "Cut" in "MainWindow", would bring that text up in these checks.
    EXPECT_EQ(formAction("actionOptions")->text(), QStringLiteral("Optionen"));
    EXPECT_EQ(formAction("actionTakePhoto")->shortcut(), QKeySequence(QStringLiteral("P")));
    QMenu* edit = bar_menu(w, "&Bearbeiten");
    ASSERT_NE(edit, nullptr) << "the Edit menu's title is translated in its own context";
    // Copy, Paste and Select All have no row in the translator, so they stay English beside the
    // translated Cut.
    EXPECT_EQ(entries(edit), (QStringList{"Ausschneiden", "Copy", "Paste", "Select All"}));
}

// Whole lists are compared, so an added, missing or moved entry fails in the same way as a wrong
// text.
TEST_F(MainWindowMenusTest, MenuBarAndMenusListTheirEntriesInOrder) {
    MainWindow* w = makeWindow();
    QStringList titles;
    for (QAction* action : w->menuBar()->actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"&File", "&Edit", "&View", "&Workspace", "&Scripts", "&Help"}))
        << "each title carries its Alt key";

    struct Case {
        const char* menu;
        QStringList entries;
    };
    // The Scripts menu has no row, as its entries depend on the script resources; it gets checks
    // of its own further down.
    const Case cases[] = {
        {"&File", {"Options", "Browse Photos ...", "-", "Exit"}},
        {"&Edit", {"Cut", "Copy", "Paste", "Select All"}},
        {"&View",
         {"(hidden) Full Screen",
          "Minimise to System Tray",
          "-",
          "Preview",
          "Dashboard",
          "Filmstrip",
          "Photos",
          "Cameras",
          "Barcodes",
          "Backup",
          "Network",
          "-",
          "Camera Controls",
          "Script Controls",
          "Trigger Controls",
          "Session",
          "Presets",
          "-",
          "Loupe 1",
          "Loupe 2",
          "-",
          "Live View 1",
          "Live View 2",
          "Live View 3",
          "Live View 4",
          "-",
          "Log",
          "-"}},
        {"&Workspace",
         {"Save Workspace ...", "Delete Workspace ...", "Reset Workspace", "-", "Switch Workspace"}},
        {"&Help",
         {"Locate Log File", "Check for Update", "(hidden) Notice", "Download QR Code Generator", "Language",
          "Documentation", "About Orvanta 6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.menu);
        QMenu* menu = bar_menu(w, c.menu);
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(entries(menu), c.entries);
    }

    // The form's menus by their object names.
    for (const char* name : {"menuFile", "menuView", "menuHelp", "menuScripts", "menuLayout"})
        EXPECT_NE(w->findChild<QMenu*>(QString::fromUtf8(name)), nullptr) << name;

    // Scripts: whatever scripts the resources hold come before "Load Custom Script ...", the last
    // entry; the entries' tooltips show.
    QMenu* scripts = bar_menu(w, "&Scripts");
    ASSERT_NE(scripts, nullptr);
    ASSERT_FALSE(scripts->actions().isEmpty());
    EXPECT_EQ(scripts->actions().last(), formAction("actionLoadScript"));
    EXPECT_TRUE(scripts->toolTipsVisible());

    // The dock entries are the docks' own checkable toggles.
    QMenu* view = bar_menu(w, "&View");
    for (QAction* entry : view->actions()) {
        // What is left after this filter is taken for a dock entry, and its text is used as the
        // dock's title. A new visible View entry that belongs to no dock has to be excluded here
        // too.
        if (entry->isSeparator() || !entry->isVisible() || entry == formAction("actionMinimiseToSystemTray"))
            continue;
        SCOPED_TRACE(entry->text().toStdString());
        // The temporary byte array lives until the end of this statement, which is long enough for
        // the lookup.
        DockWidget* d = dock(entry->text().toUtf8().constData());
        ASSERT_NE(d, nullptr);
        // The same action object is wanted, not just an equal text: one shared toggle keeps the
        // menu's check mark and the dock's state in step.
        EXPECT_EQ(entry, d->toggleViewAction());
        EXPECT_TRUE(entry->isCheckable());
        EXPECT_EQ(entry->isChecked(), !d->isClosed());
    }

    // Edit: the platform's standard keys; the entries reach no command.
    const QKeySequence::StandardKey keys[] = {QKeySequence::Cut, QKeySequence::Copy, QKeySequence::Paste,
                                              QKeySequence::SelectAll};
    QMenu* edit = bar_menu(w, "&Edit");
    // The index pairs entries with keys, from 0 for Cut to 3 for Select All, so the count has to
    // be exact before the loop.
    ASSERT_EQ(edit->actions().size(), 4);
    for (int i = 0; i < 4; ++i) {
        QAction* entry = edit->actions()[i];
        // A standard key can have several bindings on a platform; both sides of this comparison
        // give the first one.
        EXPECT_EQ(entry->shortcut(), QKeySequence(keys[i])) << entry->text().toStdString();
        EXPECT_EQ(entry->parent(), edit) << "an entry of the window's own Edit menu";
    }
}

// ---- where the entries and commands lead -------------------------------------------------------------

// Records the web pages the program opens instead of starting a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public slots:
    // QDesktopServices calls this slot by its name "open" through the meta-object, which is why
    // the class needs Q_OBJECT and the moc include at the end of the file.
    void open(const QUrl& url) { urls << url.toString(); }

public:
    QStringList urls;
};

// The browse and locate entries reach the desktop's file manager: the test runs itself again on a
// session bus of its own, where a fake file manager records the folders it is asked to show.
class MainWindowEntriesTest : public MainWindowMenusTest {
protected:
    void SetUp() override {
        // The variable tells the two runs apart: it is absent in the outer run and present in the
        // inner one, which has the session bus of its own.
        if (!std::getenv("ORVANTA_TEST_SESSION_BUS")) {
            m_outer = true;
            m_noDisplay = true; // the fixture's tear-down has nothing to undo
            const char* display = std::getenv("DISPLAY");
            if (!display || !*display)
                GTEST_SKIP() << "no X display: the main window's tests run under xvfb-run";
            // The outer run leaves without the base SetUp, so no application starts here; the test
            // body sees m_outer and only launches the inner run.
            return;
        }
        MainWindowMenusTest::SetUp();
    }

    // Two Ready cameras of this node whose commands reach the request recorder (the recorder is in
    // place before they are written: linking the node to another camera thread loses its cameras).
    std::vector<CameraId> recordRequestsForLocalCameras(int count) {
        tick(); // starts the camera thread and links the grid to it
        recordRequests();
        std::vector<CameraId> ids;
        const NodeId local = grid_local_node_id(AppContext().grid());
        for (int i = 0; i < count; ++i) {
            SeedCamera seed;
            seed.name = "cam" + std::to_string(i);
            seed.serial = "serial" + std::to_string(i);
            const CameraId id = seedCamera(seed);
            // The seeded record is read back and written again with the local node's id, which
            // makes the camera one of this node's own.
            SchemaContext schema;
            DbTransaction transaction = schema.beginTransaction();
            CameraRecord camera = schema.getCamera(id);
            camera.node_id = local;
            schema.upsertCamera(transaction, camera);
            // An empty result stands for failure; the caller notices it by the number of ids.
            if (!transaction.commit()) return {};
            ids.push_back(id);
        }
        return ids;
    }

    bool m_outer = false;
};

// The outer run only starts the program again, and the inner run does the work. There a fake file
// manager, a page recorder, an update platform and a request recorder take the place of the real
// receivers. Each row then triggers one entry or command and looks at what arrived or changed.
TEST_F(MainWindowEntriesTest, EveryMenuEntryAndCommandReachesItsReceiver) {
    if (m_outer) {
        // The filter is plain text, so it has to follow when the suite or the test is renamed.
        rerun_on_own_session_bus("MainWindowEntriesTest.EveryMenuEntryAndCommandReachesItsReceiver");
        return;
    }
    // A named connection of its own lets the fake file manager live in this process while the
    // program reaches it over the bus like a separate service. The object is registered before the
    // service name, so a caller that finds the name also finds the object.
    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
    ASSERT_TRUE(own.isConnected());
    FakeFileManager files;
    ASSERT_TRUE(own.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &files));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    UrlRecorder pages;
    // Pages with the https scheme go to the recorder from here until the handler is unset at the
    // end of the test.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &pages, "open");
    UpdatePlatform updates;
    // Goes in before the updater starts and comes out only after the updater has released its
    // controller, so the check counted further down ends in this object.
    platform_set(&updates);
    AppContext().updater().start(false, String("https://updates.example/feed"));
    Options& options = AppContext().options();
    options.legacyShortcuts = true;

    // Two cameras, serial0 and serial1, give the shooting commands a real choice between the
    // selected camera and all of them.
    const std::vector<CameraId> cameras = recordRequestsForLocalCameras(2);
    ASSERT_EQ(cameras.size(), 2u);
    MainWindow* w = activeWindow();
    Actions* actions = gui().actions();
    actions->selectCamera(cameras[0]);
    // Reading the requests also takes them out of the recorder, so each later row finds only what
    // it sent itself.
    sentRequests(); // nothing of the set-up counts
    // The setting selectors take the focus only while enabled, which a writeable setting of the
    // shown camera makes them.
    QWidget* cameraControls = dock("Camera Controls")->widget();
    for (QComboBox* box : cameraControls->findChildren<QComboBox*>())
        box->setEnabled(true);
    QSignalSpy resets(w, &MainWindow::layoutReset);
    LogCapture log(LOGCATEGORY_App);
    const productinfo_t* product = productinfo_get();
    ASSERT_NE(product, nullptr);
    const std::string photoFolder = string_cstr(folder_string(options.photoPath));
    // The local name hides the fixture's function of the same name, so the call needs this.
    const std::string dataFolder = this->dataFolder();

    auto trigger = [this](const char* name) {
        QAction* action = formAction(name);
        // An ASSERT inside a lambda leaves only the lambda: a missing action is reported, and the
        // row still goes on to its observe step.
        ASSERT_NE(action, nullptr) << name;
        action->trigger();
    };
    // Moves the focus to the dock manager, a neutral place, so a row that expects the focus
    // somewhere cannot pass on what the row before left behind.
    auto focusOnButton = [w] { w->dockManager()->setFocus(Qt::OtherFocusReason); };
    auto expectFocusOn = [this, cameraControls](const char* comboName) {
        auto* box = cameraControls->findChild<QComboBox*>(QString::fromUtf8(comboName));
        ASSERT_NE(box, nullptr) << comboName;
        EXPECT_EQ(focused(), box) << comboName;
    };
    auto expectFolderShown = [&files](const char* method, const std::string& folder) {
        FakeFileManager::Call call;
        ASSERT_TRUE(files.next(call)) << "the file manager was never asked";
        EXPECT_EQ(call.method.toStdString(), method);
        ASSERT_EQ(call.uris.size(), 1);
        // Both paths are cleaned before the comparison, so a trailing slash on one side makes no
        // difference: "/a/b/" and "/a/b" count as equal.
        EXPECT_EQ(QDir::cleanPath(QUrl(call.uris[0]).toLocalFile()).toStdString(),
                  QDir::cleanPath(QString::fromStdString(folder)).toStdString());
    };
    auto scriptWarnings = [&log] {
        int n = 0;
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for the prefix. The log covers the whole test, so the count grows from row to row: 1
        // after the "Run Script" row and 2 after "runScript".
        for (const std::string& line : log.messages(LOGLEVEL_Warning))
            if (line.rfind("script not runnable: ", 0) == 0) ++n;
        return n;
    };
    const auto answerNoScript = [](const std::function<void()>& act) {
        // The answerer is set up before the command runs, because the message box blocks in its
        // own event loop until its button is pressed.
        ModalAnswerer answer;
        answer.button(QStringLiteral("OK"));
        act();
        EXPECT_EQ(answer.pending(), 0) << "no box said there is no script to run";
        ASSERT_EQ(answer.answeredTexts().size(), 1u);
        EXPECT_TRUE(answer.answeredTexts()[0].contains("script")) << answer.answeredTexts()[0].toStdString();
    };

    struct Case {
        const char* sender; // the menu entry or command
        std::function<void()> act;
        std::function<void()> observe;
    };
    // The rows share one window and depend on their order: "Mine" is saved before it is deleted,
    // full screen is entered before it is left, and the options dialog of the first row is the one
    // that the second row shows again. Insert or move a row only with its neighbours in mind.
    const std::vector<Case> cases = {
        {"Options", [&] { trigger("actionOptions"); },
         [&] {
             ASSERT_NE(w->optionsDialog(), nullptr);
             EXPECT_TRUE(w->optionsDialog()->isVisible());
             EXPECT_EQ(w->optionsDialog()->parentWidget(), w);
             // Hidden again, so that the next row proves that its own signal shows the dialog.
             w->optionsDialog()->hide();
         }},
        {"showOptions", [&] { emit actions->showOptions(); },
         [&] {
             EXPECT_TRUE(w->optionsDialog()->isVisible());
             EXPECT_EQ(w->findChildren<OptionsDialog*>().size(), 1) << "one options dialog for both";
             w->optionsDialog()->hide();
         }},
        {"About Orvanta 6", [&] { trigger("actionAbout"); },
         [&] {
             ASSERT_NE(w->aboutDialog(), nullptr);
             EXPECT_TRUE(w->aboutDialog()->isVisible());
             EXPECT_EQ(w->aboutDialog()->parentWidget(), w);
             // With the box hidden first, the second trigger has to show it again, and the count
             // reveals whether a second box was made on the way.
             w->aboutDialog()->hide();
             trigger("actionAbout");
             EXPECT_EQ(w->findChildren<AboutDialog*>().size(), 1) << "the same about box shows again";
             w->aboutDialog()->hide();
         }},
        {"Check for Update",
         [&] {
             DialogCloser closer;
             trigger("actionCheckUpdate");
             EXPECT_TRUE(closer.answered) << "the box about updates";
             EXPECT_EQ(closer.parent, w);
         },
         [&] {
             EXPECT_EQ(updates.checks, 1);
             EXPECT_EQ(log.count(LOGLEVEL_Info, "update check pending"), 1u) << log.text();
         }},
        {"Notice",
         [&] {
             DialogCloser closer;
             trigger("actionNotice");
             EXPECT_TRUE(closer.answered);
             EXPECT_EQ(closer.className, "qm::NoticeDialog");
             EXPECT_EQ(closer.parent, w);
         },
         [&] {
             EXPECT_TRUE(w->findChildren<NoticeDialog*>().isEmpty()) << "the notice dialog is made per call";
         }},
        {"Load Custom Script ...",
         [&] {
             // Closed beforehand, so the open dock seen afterwards is the work of the command.
             dock("Script Controls")->toggleView(false);
             DialogCloser closer;
             trigger("actionLoadScript");
             EXPECT_TRUE(closer.answered) << "the script panel's file prompt";
         },
         [&] {
             EXPECT_FALSE(dock("Script Controls")->isClosed());
             EXPECT_EQ(dock("Script Controls")->dockAreaWidget()->currentDockWidget(),
                       dock("Script Controls"));
         }},
        {"Reset Workspace", [&] { trigger("actionResetLayout"); }, [&] { EXPECT_EQ(resets.count(), 1); }},
        {"Full Screen", [&] { trigger("actionFullScreen"); }, [&] { EXPECT_TRUE(w->isFullScreen()); }},
        {"Exit Full Screen", [&] { trigger("actionExitFullScreen"); },
         [&] { EXPECT_FALSE(w->isFullScreen()); }},
        {"Minimise to System Tray",
         [&] {
             // The tray state is set by hand here and in the next row, so neither depends on the
             // desktop that the test runs on.
             w->setTrayAvailable(true);
             trigger("actionMinimiseToSystemTray");
         },
         [&] {
             EXPECT_FALSE(w->isVisible());
             // The window was hidden by the command. It has to be shown and active again, because
             // later rows look at the keyboard focus.
             w->show();
             activate(w);
         }},
        {"Minimise to System Tray without a tray",
         [&] {
             w->setTrayAvailable(false);
             trigger("actionMinimiseToSystemTray");
         },
         [&] {
             EXPECT_TRUE(w->isVisible()) << "a hidden window without a tray icon could never come back";
             EXPECT_TRUE(w->isMinimized());
             EXPECT_EQ(log.count(LOGLEVEL_Info, "no system tray: minimising main window"), 1u);
             // Brought back from its minimised state for the same reason: focus rows follow.
             w->show();
             activate(w);
         }},
        {"Browse Photos ...", [&] { trigger("actionBrowse"); },
         [&] { expectFolderShown("ShowFolders", photoFolder); }},
        {"Locate Log File", [&] { trigger("actionLocateLog"); },
         [&] { expectFolderShown("ShowItems", dataFolder); }},
        {"Documentation", [&] { trigger("actionDocumentation"); },
         [&] {
             ASSERT_EQ(pages.urls.size(), 1);
             // takeFirst also empties the list, so the QR code row can again expect exactly one
             // page.
             EXPECT_EQ(pages.urls.takeFirst().toStdString(), string_cstr(product->documentation_url));
         }},
        {"Language",
         [&] {
             DialogCloser closer;
             trigger("actionLanguage");
             EXPECT_TRUE(closer.answered);
             EXPECT_EQ(closer.className, "qm::LanguageDialog");
             EXPECT_EQ(closer.parent, w);
         },
         [] {}},
        {"Save Workspace ...",
         [&] {
             TextAnswer answer(QStringLiteral("Mine"));
             trigger("actionSaveLayout");
             EXPECT_TRUE(answer.answered());
         },
         [&] { EXPECT_THAT(layoutEntries(), testing::Contains(QStringLiteral("Mine"))); }},
        {"Delete Workspace ...",
         [&] {
             TextAnswer answer(QStringLiteral("Mine"));
             trigger("actionDeleteLayout");
             EXPECT_TRUE(answer.answered());
         },
         [&] { EXPECT_THAT(layoutEntries(), testing::Not(testing::Contains(QStringLiteral("Mine")))); }},
        {"Download QR Code Generator", [&] { trigger("actionQRCodeGenerator"); },
         [&] {
             ASSERT_EQ(pages.urls.size(), 1);
             EXPECT_EQ(pages.urls.takeFirst().toStdString(), string_cstr(product->qrcode_tool_url));
         }},
        {"Select Aperture", [&] { trigger("actionSelectAperture"); },
         [&] { expectFocusOn("comboAperture"); }},
        {"Select Shutter Speed", [&] { trigger("actionSelectShutterSpeed"); },
         [&] { expectFocusOn("comboShutterSpeed"); }},
        {"Select Iso", [&] { trigger("actionSelectIso"); }, [&] { expectFocusOn("comboISO"); }},
        {"Select Exposure", [&] { trigger("actionSelectExposure"); },
         [&] { expectFocusOn("comboExposure"); }},
        {"Select Quality", [&] { trigger("actionSelectQuality"); }, [&] { expectFocusOn("comboQuality"); }},
        {"Select Metering Mode", [&] { trigger("actionSelectMeteringMode"); },
         [&] { expectFocusOn("comboMeteringMode"); }},
        {"Select White Balance", [&] { trigger("actionSelectWhiteBalance"); },
         [&] { expectFocusOn("comboWhiteBalance"); }},
        {"key A", [&] { QTest::keyClick(w->dockManager(), Qt::Key_A); },
         [&] { expectFocusOn("comboAperture"); }},
        {"Take Photo", [&] { trigger("actionTakePhoto"); },
         [&] {
             const auto sent = sentRequests();
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(sent[0].name, "Shoot");
             EXPECT_THAT(sent[0].json, testing::HasSubstr("\"CameraSelection\":\"Single\""));
             // cameras[0] was selected during the set-up and seeded with this serial, so the shot
             // must name it.
             EXPECT_THAT(sent[0].json, testing::HasSubstr("serial0")) << "the selected camera";
         }},
        {"Multi Shot", [&] { trigger("actionMultiShot"); },
         [&] {
             const auto sent = sentRequests();
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(sent[0].name, "Shoot");
             EXPECT_THAT(sent[0].json, testing::HasSubstr("\"CameraSelection\":\"All\"")) << "every camera";
         }},
        {"Auto Focus", [&] { trigger("actionAutofocus"); },
         [&] { EXPECT_EQ(sentNames(), std::vector<std::string>{"Autofocus"}); }},
        // Without a script, a run the operator asked for says so in a box as well as in the log.
        {"Run Script", [&] { answerNoScript([&] { trigger("actionRunScript"); }); },
         [&] { EXPECT_EQ(scriptWarnings(), 1) << log.text(); }},
        {"runScript", [&] { answerNoScript([&] { emit actions->runScript(); }); },
         [&] { EXPECT_EQ(scriptWarnings(), 2) << log.text(); }},
        {"toggleFullScreen", [&] { emit actions->toggleFullScreen(); },
         [&] {
             EXPECT_TRUE(w->isFullScreen());
             // Left by a direct call, because the next row enters full screen with a toggle and
             // would otherwise leave it instead.
             w->exitFullScreen();
         }},
        {"key Esc",
         [&] {
             w->toggleFullScreen();
             // The key goes to a child of the window and not to the action, so the row covers the
             // shortcut as well as the command behind it.
             QTest::keyClick(w->dockManager(), Qt::Key_Escape);
         },
         [&] { EXPECT_FALSE(w->isFullScreen()); }},
        {"gotoBarcodeField", [&] { emit actions->gotoBarcodeField(); },
         [&] {
             auto* field = w->sessionWidget()->findChild<QLineEdit*>(QStringLiteral("textBarcode"));
             ASSERT_NE(field, nullptr);
             EXPECT_EQ(focused(), field);
         }},
    };
    // A failed ASSERT in a row ends only that lambda, so the rows after it still run; the trace
    // names the row that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        focusOnButton();
        c.act();
        c.observe();
    }

    // "Exit" asks the application to quit only once the menu has closed: after the events of the
    // moment are served.
    const u32 quitsBefore = gui().quitCalls();
    trigger("actionExit");
    EXPECT_EQ(gui().quitCalls(), quitsBefore) << "the quit waits for the menu to close";
    EXPECT_TRUE(w->isVisible());
    // Delivers the call that the trigger left in the queue; the counter must then have grown by
    // exactly one, and the window is gone from the screen.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(gui().quitCalls(), quitsBefore + 1);
    EXPECT_FALSE(w->isVisible());

    // The updater lets go of its controller while the recording platform is still set. The handler
    // and the bus registrations go next, before the local objects that they point to are
    // destroyed.
    AppContext().updater().releaseController();
    platform_set(nullptr);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    own.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

// ---- the show-dock rule ------------------------------------------------------------------------------

TEST_F(MainWindowMenusTest, ShowWindowCommandsOpenRaiseAndFocusTheirDockUnlessItsEntryIsHidden) {
    MainWindow* w = activeWindow();
    Actions* actions = gui().actions();
    FocusProbe probe;
    // On the application object the probe sees the focus arrive in whichever widget a panel passes
    // it to.
    qApp->installEventFilter(&probe);
    using Signal = void (Actions::*)();
    struct Case {
        // Qt signals are ordinary member functions to C++, so a member pointer can hold one and a
        // single loop can emit them all.
        Signal signal;
        const char* dock;
    };
    const Case cases[] = {{&Actions::showWindowPreview, "Preview"},
                          {&Actions::showWindowDashboard, "Dashboard"},
                          {&Actions::showWindowFilmstrip, "Filmstrip"},
                          {&Actions::showWindowPhotos, "Photos"},
                          {&Actions::showWindowCameras, "Cameras"},
                          {&Actions::showWindowBarcodes, "Barcodes"},
                          {&Actions::showWindowBackup, "Backup"},
                          {&Actions::showWindowNetwork, "Network"},
                          {&Actions::showWindowCameraControls, "Camera Controls"},
                          {&Actions::showWindowScriptControls, "Script Controls"},
                          {&Actions::showWindowTriggerControls, "Trigger Controls"},
                          {&Actions::showWindowSession, "Session"},
                          {&Actions::showWindowPresets, "Presets"},
                          {&Actions::showWindowLoupe1, "Loupe 1"},
                          {&Actions::showWindowLoupe2, "Loupe 2"},
                          {&Actions::showWindowLiveView1, "Live View 1"},
                          {&Actions::showWindowLiveView2, "Live View 2"},
                          {&Actions::showWindowLiveView3, "Live View 3"},
                          {&Actions::showWindowLiveView4, "Live View 4"},
                          {&Actions::showWindowLog, "Log"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dock);
        DockWidget* d = dock(c.dock);
        ASSERT_NE(d, nullptr);
        // Starting from a closed dock, the command has to open it, bring it to the front and give
        // it the focus; a dock that was already open would hide a missing step.
        d->toggleView(false);
        w->dockManager()->setFocus(Qt::OtherFocusReason);
        // Without this reset, the shortcut reason recorded for the dock before would satisfy the
        // check of this one.
        probe.widget = nullptr;
        probe.reason = Qt::OtherFocusReason;
        // emit expands to nothing, so this is a plain call through a member pointer; the
        // parentheses are needed because a call binds tighter than the pointer operator.
        emit(actions->*c.signal)();
        EXPECT_FALSE(d->isClosed());
        EXPECT_EQ(d->dockAreaWidget()->currentDockWidget(), d);
        EXPECT_TRUE(holdsFocus(d->widget()));
        EXPECT_EQ(probe.reason, Qt::ShortcutFocusReason);
        // The View entry's check mark has to follow when a command, and not the entry itself,
        // opens the dock.
        EXPECT_TRUE(d->toggleViewAction()->isChecked());
    }

    // A dock whose View entry is hidden is left as it is: closed stays closed, an open one behind
    // another tab stays behind, and the focus stays where it was.
    DockWidget* log = dock("Log");
    log->toggleViewAction()->setVisible(false);
    log->toggleView(false);
    w->dockManager()->setFocus(Qt::OtherFocusReason);
    emit actions->showWindowLog();
    EXPECT_TRUE(log->isClosed());
    EXPECT_EQ(focused(), w->dockManager());

    DockWidget* loupe = dock("Loupe 1");
    // Opening and raising Loupe 2 puts Loupe 1 behind it as a tab, which is the state that the
    // command must leave alone.
    dock("Loupe 2")->toggleView(true);
    dock("Loupe 2")->raise();
    // The check after the command means something only while both loupes share one area.
    ASSERT_EQ(loupe->dockAreaWidget(), dock("Loupe 2")->dockAreaWidget());
    loupe->toggleViewAction()->setVisible(false);
    emit actions->showWindowLoupe1();
    EXPECT_EQ(loupe->dockAreaWidget()->currentDockWidget(), dock("Loupe 2"));

    // gotoBarcodeField: the rule for "Session", then the barcode field takes the focus either way.
    DockWidget* session = dock("Session");
    auto* field = w->sessionWidget()->findChild<QLineEdit*>(QStringLiteral("textBarcode"));
    ASSERT_NE(field, nullptr);
    session->toggleView(false);
    w->dockManager()->setFocus(Qt::OtherFocusReason);
    // Reset once more, as the loop left the shortcut reason behind.
    probe.reason = Qt::OtherFocusReason;
    emit actions->gotoBarcodeField();
    EXPECT_FALSE(session->isClosed());
    EXPECT_EQ(focused(), field);
    EXPECT_EQ(probe.reason, Qt::ShortcutFocusReason);

    session->toggleViewAction()->setVisible(false); // open, in front, but its entry hidden
    w->dockManager()->setFocus(Qt::OtherFocusReason);
    emit actions->gotoBarcodeField();
    EXPECT_EQ(focused(), field) << "the field takes the focus though the rule showed nothing";

    session->toggleView(false);
    emit actions->gotoBarcodeField();
    // Only the closed state is checked in this last step, because a field inside a closed dock is
    // not on screen and cannot hold the focus.
    EXPECT_TRUE(session->isClosed()) << "a hidden entry's dock stays closed";
    qApp->removeEventFilter(&probe);
}

// ---- the notice entry --------------------------------------------------------------------------------

void fixed_today(datetime_t& now) {
    // A fixed day makes the start and end days of the cases mean the same whenever the test runs.
    datetime_set(now, 2026, 6, 15, 12, 0, 0, 0);
}

// The window decides on the entry while it is being built, so each row sets up the notice first,
// makes a window, and then changes the notice to show that the entry stays as it was.
TEST_F(MainWindowMenusTest, NoticeEntryShowsOnlyForANoticeOfTodayWithAMenuText) {
    notice_set_clock(&fixed_today);
    Notice& notice = AppContext().notice();
    // The entry shows when three things hold together: the notice is valid, today lies in its
    // span, and it has a menu text. The last day still belongs to the span, so a notice that ends
    // today shows and one that ended yesterday does not.
    struct Case {
        const char* what;
        bool valid;
        const char* start;
        const char* end;
        const char* menuText;
        bool shown;
    };
    const Case cases[] = {
        {"no notice", false, "", "", "", false},
        {"current, with menu text", true, "2026-06-01", "2026-06-30", "What's new in 6.2", true},
        {"current, last day", true, "2026-06-01", "2026-06-15", "Last day", true},
        {"current, without menu text", true, "2026-06-01", "2026-06-30", "", false},
        {"over", true, "2026-05-01", "2026-06-14", "Old news", false},
        {"not yet", true, "2026-06-16", "2026-06-30", "Soon", false},
        {"menu text of a notice that failed to load", false, "2026-06-01", "2026-06-30", "Broken", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notice.m_valid = c.valid;
        notice.m_start = String(c.start);
        notice.m_end = String(c.end);
        notice.m_menuText = String(c.menuText);
        // makeWindow drops the window of the row before, so the new one decides on its entry
        // afresh.
        makeWindow();
        QAction* entry = formAction("actionNotice");
        EXPECT_EQ(entry->isVisible(), c.shown);
        // A hidden entry keeps the form's own text, so even a notice that has a menu text, such as
        // "Old news", must not leave it there.
        EXPECT_EQ(entry->text(), c.shown ? QString::fromUtf8(c.menuText) : QStringLiteral("Notice"));
        // Set once: a notice that becomes current later does not change the entry.
        notice.m_valid = true;
        // These values would pass every condition for showing the entry, so an entry that stays
        // unchanged proves that the notice was not read again.
        notice.m_start = String("2026-06-01");
        notice.m_end = String("2026-06-30");
        notice.m_menuText = String("Later");
        // Runs the program's periodic work once, which is where a late update of the entry would
        // happen.
        tick();
        EXPECT_EQ(entry->isVisible(), c.shown);
        EXPECT_NE(entry->text(), QStringLiteral("Later"));
    }
    // The notice belongs to the application context and outlives the windows, so it is made
    // invalid again together with the removal of the fixed clock.
    notice.m_valid = false;
    notice_set_clock(nullptr);
}

TEST_F(MainWindowMenusTest, HelpNamesTheProductInItsAboutEntry) {
    MainWindow* w = activeWindow();
    QMenu* help = open_menu_with_alt(w, Qt::Key_H);
    ASSERT_NE(help, nullptr) << "Alt+H opened no menu";
    // Some menu has opened by now; the comparison makes sure that Alt+H led to Help and not to
    // another one.
    EXPECT_EQ(help, w->findChild<QMenu*>(QStringLiteral("menuHelp")));
    ASSERT_FALSE(help->actions().isEmpty());
    // AboutDialogTest also relies on this position, since it clicks the last entry to open the
    // about box.
    EXPECT_EQ(help->actions().last()->text(), "About Orvanta 6");
    help->close();
}

// Adds nothing to its base but a suite name of its own, by which a filter can pick the test.
class AboutDialogTest : public MainWindowMenusTest {};

TEST_F(AboutDialogTest, TheWholeCreditsTextFitsTheBox) {
    MainWindow* w = activeWindow();
    QMenu* help = open_menu_with_alt(w, Qt::Key_H);
    ASSERT_NE(help, nullptr) << "Alt+H opened no menu";
    QAction* about = help->actions().last();
    // Clicks the middle of the entry in the open menu, as a user would, so the box opens through
    // the menu and not through a direct trigger. The position is in the menu's own coordinates.
    QTest::mouseClick(help, Qt::LeftButton, Qt::NoModifier, help->actionGeometry(about).center());
    AboutDialog* box = w->aboutDialog();
    ASSERT_NE(box, nullptr);
    // The label's size is read only once the box is on screen, when its layout has been applied.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box, 60000)) << "the about box never showed";
    auto* credits = box->findChild<QLabel*>(QStringLiteral("label_17"));
    ASSERT_NE(credits, nullptr);
    // heightForWidth gives the height that the wrapped text needs at the label's present width. A
    // need of 300 pixels in a label 280 high would cut off the last lines and fail here.
    EXPECT_LE(credits->heightForWidth(credits->width()), credits->height())
        << "the wrapped credits need " << credits->heightForWidth(credits->width())
        << " pixels, the label has " << credits->height();
    EXPECT_TRUE(box->rect().contains(credits->geometry())) << "the credits label lies outside the box";
    grab(box, "about_box");
    box->hide();
}

} // namespace
} // namespace qm::test

#include "mainwindow_menus_test.moc"
