// The windowed program's start-up and event loop (GUIApplication::run) under an X display:
// the docking configuration, the tray icon and its menu, the minimised start with and without a
// system tray, the first-run language prompt, the restored photo selection, the wheel over combo
// boxes, the camera-lost pop-up, the quit paths and the error dialog after a failing event loop.

#include "app_gui_log/modal_helper.h"
#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/dialog/dialog_cameralost.h"
#include "qm/app/gui/dialog/dialog_error.h"
#include "qm/app/gui/dialog/dialog_language.h"
#include "qm/app/gui/dock/dock_config.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_filmstrip_layout.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/core/log.h"
#include "support/childprocess.h"
#include "support/gui/dialog_bench.h"
#include "support/gui/recording_player.h"
#include "support/gui/mesa_leaks.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gmock/gmock.h>

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSpinBox>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// The main window holds canvases, which need a display: the tests run on the xcb platform (under
// xvfb-run), one per process.
class RunTest : public DialogBench {
protected:
    // Set in the constructor because googletest builds the fixture before it calls SetUp, so the
    // flag is already there when DialogBench::SetUp runs.
    RunTest() { m_windowed = true; }
    void SetUp() override {
        DialogBench::SetUp();
        // A chosen language keeps the first-run prompt from opening in run(). FirstRunPromptTest
        // clears it again to get the prompt.
        string_set_cstr(AppContext().options().language, "en");
        // The probe reads m_tray when it is asked, so a test can still change the member after
        // SetUp, as long as it does so before runWith.
        gui().setTrayProbeForTests([this] { return m_tray; });
        gui().setSoundPlayer(&m_player);
        // The ticks of the running loop report what the test queues, once each.
        gui().setLogicTickForTests([this](u64, TimeUnit) {
            const u32 changes = m_changes;
            m_changes = 0;
            return changes;
        });
    }
    void TearDown() override {
        // The player and the tick function both reach into this fixture, so they are detached
        // before the base class tears down and the members go.
        gui().setSoundPlayer(nullptr);
        gui().setLogicTickForTests(nullptr);
        // The restart request is kept outside the fixture and outlives run(), so it is cleared
        // here for whatever runs next in the process.
        request_restart(false);
        DialogBench::TearDown();
    }

    // Runs the application; `inLoop` runs once the event loop has started. The loop is ended by the
    // test (a quit request), or after 240 s as a failure (a bound only a failing run reaches, even on a
    // loaded machine, where making the window alone can take a minute).
    int runWith(std::function<void()> inLoop) {
        bool started = false;
        // The connection is made before run(), which emits appStart on its way into the loop. The
        // zero timer puts inLoop off until events are processed, so it does not run inside the
        // emission.
        QObject::connect(&gui(), &GUIApplication::appStart, &gui(), [&started, inLoop] {
            started = true;
            QTimer::singleShot(0, qApp, inLoop);
        });
        // A failed ASSERT inside inLoop leaves just that lambda, and the quit request after it is
        // then skipped. The watchdog ends the loop in that case, so the test fails and does not
        // hang.
        auto* watchdog = new QTimer(&gui());
        watchdog->setSingleShot(true);
        QObject::connect(watchdog, &QTimer::timeout, &gui(), [] {
            ADD_FAILURE() << "the event loop did not end within 240 s";
            QCoreApplication::exit(0);
        });
        watchdog->start(240000);
        const int result = gui().run();
        // Deleted once run() has returned, so that it cannot fire in an event loop a test starts
        // later.
        delete watchdog;
        EXPECT_TRUE(started) << "appStart was not emitted";
        return result;
    }

    // Calls `act` from the running loop as soon as `done` answers true (a zero timer re-armed; 240 s
    // by the clock at most, then a failure and the quit).
    void whenTrue(std::function<bool()> done, std::function<void()> act) {
        // The call returns at once and the timer does the rest from the loop. Whatever done and
        // act capture by reference must therefore live until act has run: locals of the test body
        // do, as runWith blocks there, but locals of an inLoop lambda do not.
        auto* timer = new QTimer(&gui());
        timer->setInterval(0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, done, act, deadline] {
            // The condition is asked before the deadline, so one that comes true late still
            // counts. The timer is stopped before act runs, because act may open a nested event
            // loop or quit, and the timer must not fire again there.
            if (done()) {
                timer->stop();
                timer->deleteLater();
                act();
            } else if (std::chrono::steady_clock::now() > deadline) {
                timer->stop();
                timer->deleteLater();
                ADD_FAILURE() << "the condition did not come true within 240 s";
                qobject_cast<GUIApplication*>(QCoreApplication::instance())->requestQuit();
            }
        });
        timer->start();
    }

    bool m_tray = true;
    u32 m_changes = 0;
    RecordingPlayer m_player;
};

TEST_F(RunTest, StartsShownWithTheTrayMenuAndTheTraysExitQuitsAfterTheMenuClosed) {
    // The variables start with values the checks reject, such as 99 quits or a window that is not
    // visible, so the test also fails if the lambda does not get as far as filling them.
    QStringList texts;
    QString toolTip;
    bool quitOnLastWindow = true;
    bool visible = false;
    u32 quitsRightAfterExit = 99;
    u64 dockFlags = 0;
    const int result = runWith([&] {
        dockFlags = dockconfig_flags();
        visible = gui().mainWindow() && gui().mainWindow()->isVisible();
        quitOnLastWindow = QGuiApplication::quitOnLastWindowClosed();
        QSystemTrayIcon* tray = gui().trayIcon();
        ASSERT_NE(tray, nullptr);
        toolTip = tray->toolTip();
        ASSERT_NE(tray->contextMenu(), nullptr);
        QAction* exit = nullptr;
        for (QAction* action : tray->contextMenu()->actions()) {
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
            // Entries are found by their English text, which fits the language set in SetUp.
            if (action->text() == QLatin1String("Exit")) exit = action;
        }
        ASSERT_NE(exit, nullptr);
        exit->trigger();
        // Read straight after the trigger, before control is back in the loop: the count must
        // still be 0 here and 1 once run() has returned.
        quitsRightAfterExit = gui().quitCalls();
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(visible);
    EXPECT_FALSE(gui().hidesToTray());
    EXPECT_EQ(texts, (QStringList{"Show Window", "Browse Photos", "Locate Log File", "-", "Exit"}));
    EXPECT_EQ(toolTip, "Orvanta 6");
    EXPECT_FALSE(quitOnLastWindow) << "the program does not end with its last window";
    EXPECT_EQ(quitsRightAfterExit, 0u) << "Exit quits only once the menu has closed";
    EXPECT_EQ(gui().quitCalls(), 1u);
    // The docking configuration of the windowed program: the default set, then the changes.
    EXPECT_EQ(dockFlags, 0x1100DC8EAull);
    // The window and the models are gone after run(), which is why the lambda copies what it needs
    // into locals while the loop is running.
    EXPECT_EQ(gui().mainWindow(), nullptr) << "the quit releases the window";
    EXPECT_EQ(gui().photoModel(), nullptr) << "the quit releases the models";
    gui().handleQuit(); // a second release (the destructor's) finds nothing left
}

// A minimised start, with or without a system tray: one application run per case.
struct MinimisedCase {
    // Also the last part of the test's name, so it may hold letters, digits and underscores and
    // must be unique in the suite.
    const char* name;
    bool tray;
    // Whether the main window is visible when the loop starts, before Show Window is triggered.
    // Without a tray it has to be, or there would be no way to reach the program.
    bool visible;
    bool hidesToTray;
    bool warned;
};

class MinimisedStartTest : public RunTest, public ::testing::WithParamInterface<MinimisedCase> {};

TEST_P(MinimisedStartTest, HidesToTheTrayOnlyWhenThereIsOneAndShowWindowBringsItBack) {
    const MinimisedCase& c = GetParam();
    m_tray = c.tray;
    AppContext().options().startMinimised = true;
    LogCapture log(LOGCATEGORY_App);
    // Starts as the opposite of the expected value, so a lambda that did not run cannot pass as a
    // match.
    bool visibleAtStart = !c.visible;
    bool visibleAfterShow = false;
    runWith([&] {
        ASSERT_NE(gui().mainWindow(), nullptr);
        visibleAtStart = gui().mainWindow()->isVisible();
        for (QAction* action : gui().trayIcon()->contextMenu()->actions())
            if (action->text() == QLatin1String("Show Window")) action->trigger();
        // Read right after the trigger, with no wait in between, so Show Window has to show the
        // window within the call. In the case without a tray the window was visible already and
        // must stay so.
        visibleAfterShow = gui().mainWindow()->isVisible();
        gui().requestQuit();
    });
    EXPECT_EQ(visibleAtStart, c.visible);
    EXPECT_EQ(gui().hidesToTray(), c.hidesToTray);
    EXPECT_TRUE(visibleAfterShow) << "Show Window shows the window";
    const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
    const bool warned =
        std::find(warnings.begin(), warnings.end(), "no system tray: showing main window") != warnings.end();
    EXPECT_EQ(warned, c.warned) << log.text();
}

// The two cases mirror each other: with a tray the window starts hidden and nothing is logged,
// without one it is shown and the warning is logged. The lambda turns the name field into the
// test's suffix, such as WithTray.
INSTANTIATE_TEST_SUITE_P(Cases, MinimisedStartTest,
                         ::testing::Values(MinimisedCase{"WithTray", true, false, true, false},
                                           MinimisedCase{"WithoutTray", false, true, false, true}),
                         [](const ::testing::TestParamInfo<MinimisedCase>& info) { return info.param.name; });

// The first-run language prompt: one application run per answer.
struct PromptCase {
    // The suffix of the test's name, under the same rules as in MinimisedCase.
    const char* name;
    bool accept;
    const char* language; // the option afterwards
    const char* logLine;
};

class FirstRunPromptTest : public RunTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(FirstRunPromptTest, LogsItsTextsAndStoresOnlyAnAcceptedChoice) {
    const PromptCase& c = GetParam();
    // Undoes the "en" from SetUp, since an empty language is what makes run() show the prompt.
    string_clear(AppContext().options().language);
    LogCapture log(LOGCATEGORY_App);
    QString title;
    bool windowBeforeAnswer = true;
    // Registered before runWith, because the prompt opens inside run() before the main window is
    // made; a handler set from inLoop would come too late.
    whenModal([&](QDialog* dialog) {
        title = dialog->metaObject()->className();
        windowBeforeAnswer = gui().mainWindow() != nullptr;
        if (!c.accept) {
            dialog->reject();
            return;
        }
        QComboBox* list = dialog->findChild<QComboBox*>();
        ASSERT_NE(list, nullptr);
        int index = -1;
        // The position in LANGUAGE_Entries is used as the position in the combo box, so this
        // relies on the list showing the entries in table order. If "fr" is missing, index stays
        // -1 and the check below stops the handler.
        for (int i = 0; i < LANGUAGE_Count; ++i)
            if (std::string(LANGUAGE_Entries[i].code) == "fr") index = i;
        ASSERT_GE(index, 0);
        list->setCurrentIndex(index);
        dialog->accept();
    });
    // Both answers lead on to a normal start, so the loop runs and has to be ended here, also
    // after a dismissed prompt.
    runWith([&] { gui().requestQuit(); });
    EXPECT_EQ(title, "qm::LanguageDialog");
    EXPECT_FALSE(windowBeforeAnswer) << "the prompt comes before the main window";
    EXPECT_STREQ(string_cstr(AppContext().options().language), c.language);
    const std::vector<std::string> infos = log.messages(LOGLEVEL_Info);
    // Both lines are searched for as whole messages: the announcement of the prompt, which is the
    // same in both cases, and the line of the answer given.
    for (const char* line : {"no language set; showing first-run language prompt", c.logLine})
        EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line << "\n" << log.text();
}

INSTANTIATE_TEST_SUITE_P(Answers, FirstRunPromptTest,
                         ::testing::Values(PromptCase{"Accepted", true, "fr",
                                                      "first-run: user picked language 'fr'"},
                                           PromptCase{"Dismissed", false, "",
                                                      "first-run: dialog dismissed; leaving language unset"}),
                         [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

TEST_F(RunTest, RestoresTheSelectedPhotoFoundByItsKeyAndIgnoresAnUnknownOne) {
    // The row has to be in the catalogue before run(), because the key saved in the options is
    // looked up there during start-up.
    sqlite3Script(
        "INSERT INTO photos (id, uuid, camera_id, node_id, name) VALUES (7, 'photo-7', 1, 1, 'A.JPG');");
    string_set_cstr(AppContext().options().selectedPhotoUuid, "photo-7");
    PhotoId selected;
    runWith([&] {
        // Read in the loop and before the quit, which releases the window and the models.
        selected = gui().actions()->photoId();
        gui().requestQuit();
    });
    EXPECT_EQ(selected, PhotoId(7));
}

// The restart: this test program runs itself twice as a child over one data folder, the first run
// choosing and closing through File > Exit, the second starting from the files the first left.
const char* const kRestartChild = "QM_RESTART_CHILD"; // "first" or "second"
const char* const kRestartData = "QM_RESTART_DATA";   // the data home both runs share

class RestartChildTest : public RunTest {
protected:
    void SetUp() override {
        const char* data = std::getenv(kRestartData);
        if (!std::getenv(kRestartChild) || !data) {
            // googletest calls TearDown even after a skip in SetUp. The flag tells it that
            // RunTest::SetUp did not run, so there is nothing to take down.
            m_skipped = true;
            GTEST_SKIP() << "the child part of another test";
        }
        // Set before RunTest::SetUp, so that the data home both runs share is already in place
        // when the fixture sets itself up.
        setenv("XDG_DATA_HOME", data, 1);
        RunTest::SetUp();
    }
    void TearDown() override {
        if (!m_skipped) RunTest::TearDown();
    }

    DockWidget* dockOf(const char* title) const {
        return gui().mainWindow()->dock(QString::fromUtf8(title));
    }
    // Clicks the dock's tab in its area's tab bar, as the operator brings a tab to the front.
    void clickTab(const char* title) const {
        // Docks that share an area are tabs of one bar, so the tab is looked up by its text among
        // those of the dock's own area. The click goes to the middle of the tab's rectangle and
        // takes the same path as a real mouse press.
        DockAreaWidget* area = dockOf(title)->dockAreaWidget();
        ASSERT_NE(area, nullptr) << title;
        QTabBar* tabs = area->tabBar();
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == QLatin1String(title)) {
                QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(i).center());
                return;
            }
        ADD_FAILURE() << "no tab " << title;
    }
    bool inFront(const char* title) const {
        const DockAreaWidget* area = dockOf(title)->dockAreaWidget();
        // A dock without an area counts as not in front, and so does one that is in an area but
        // behind another tab.
        return area && area->currentDockWidget() == dockOf(title);
    }
    QTableView* photoTable() const {
        return gui().mainWindow()->photoDBWidget()->findChild<QTableView*>(QStringLiteral("table"));
    }
    // Goes through the rows by the photo id in column 0, because the row number depends on the
    // model's order and filter. The answer is -1 when the model does not hold the photo.
    static int photoRow(QAbstractItemModel* model, PhotoId photoId) {
        for (int row = 0; row < model->rowCount(); ++row)
            if (PhotoGridModel::idFromIndex(model->index(row, 0)) == photoId) return row;
        return -1;
    }
    // Where the Filmstrip draws the photo's thumbnail now (every photo 300 × 200).
    QPoint thumbnailCentre(PhotoId photoId) const {
        FilmstripWidget* filmstrip = gui().mainWindow()->filmstripWidget();
        const int target = photoRow(filmstrip->filterModel(), photoId);
        const LayoutMode layout = filmstrip->resolvedLayout();
        const f32 cw = f32(filmstrip->canvas()->width()), ch = f32(filmstrip->canvas()->height());
        const s32 columns = filmstrip->gridColumns();
        Rect2 found;
        // Repeats the Filmstrip's own layout over all rows of its filter model with the canvas
        // size, mode and column count it uses now, and keeps the rectangle of the wanted row. The
        // 300 by 200 must match the images the child test writes, as the slot is worked out from
        // the photo's size.
        filmstrip_walk(layout, cw, ch, columns, 0, filmstrip->filterModel()->rowCount(),
                       [&](s64 row, s32 column, f32 p, Rect2& thumb) {
                           thumb = filmstrip_slot(layout, cw, ch, columns, column, p, 300.0f, 200.0f).thumb;
                           if (row == target) found = thumb;
                           return true;
                       });
        // The middle of the rectangle: a thumbnail from 10 to 160 across gives x = 85.
        return QPoint(int((found.left() + found.right()) / 2), int((found.top() + found.bottom()) / 2));
    }
    // Opens the menu bar's menu and clicks its entry, as the operator does with the mouse.
    void clickMenuEntry(const char* menuTitle, const char* entry) const {
        QMenuBar* bar = gui().mainWindow()->menuBar();
        for (QAction* action : bar->actions()) {
            // The ampersand marks the keyboard shortcut in a menu text, so "&File" is compared as
            // "File". text() returns a copy, so the action itself keeps its mark.
            if (!action->menu() || action->text().remove(QLatin1Char('&')) != QLatin1String(menuTitle))
                continue;
            QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(action).center());
            QMenu* menu = action->menu();
            // The click opens the menu, but an entry can be hit only once the menu is on the
            // screen, so events are processed until it is visible, for 60 s at most.
            ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, 60000)) << menuTitle;
            for (QAction* item : menu->actions())
                if (item->text().remove(QLatin1Char('&')) == QLatin1String(entry)) {
                    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier,
                                      menu->actionGeometry(item).center());
                    return;
                }
        }
        ADD_FAILURE() << "no entry " << menuTitle << " > " << entry;
    }

    bool m_skipped = false;
};

TEST_F(RestartChildTest, ChildOfTheRestartTest) {
    // The variable is set here: without it SetUp skips, and googletest does not run the body of a
    // skipped test.
    const std::string mode = std::getenv(kRestartChild);
    if (mode == "first") {
        // Real image files stand behind the rows, so the views have something to load. For id 2
        // this gives photo2.jpg with the key photo-2. The second run inserts nothing and has to
        // find the rows in the catalogue this one leaves.
        for (int id = 1; id <= 3; ++id) {
            const std::string file = dataFolder() + "/photo" + std::to_string(id) + ".jpg";
            QImage image(300, 200, QImage::Format_RGB32);
            image.fill(QColor(40 * id, 90, 160));
            ASSERT_TRUE(image.save(QString::fromStdString(file), "JPG", 90));
            sqlite3Script("INSERT INTO photos (id, uuid, name, location, is_saved, is_image, format, width, "
                          "height, filename, date_added) VALUES (" +
                          std::to_string(id) + ", 'photo-" + std::to_string(id) + "', 'photo" +
                          std::to_string(id) + ".jpg', 'Local Disk', 1, 1, 'JPEG', 300, 200, '" + file +
                          "', '2026-01-0" + std::to_string(id) + " 10:00:00');");
        }
        runWith([&] {
            // One photo selection every view follows. Photos in front: a row clicked, the keys and a
            // Ctrl-click there view the clicked photo and leave the Photos table in front.
            clickTab("Photos");
            ASSERT_TRUE(inFront("Photos"));
            QTableView* table = photoTable();
            PreviewWidget* preview = gui().mainWindow()->previewWidget();
            const auto clickRow = [table](PhotoId photoId, Qt::KeyboardModifiers modifiers) {
                const int row = photoRow(table->model(), photoId);
                ASSERT_GE(row, 0);
                // visualRect answers in the coordinates of the viewport, so the click is sent to
                // the viewport and not to the table around it.
                const QRect cell = table->visualRect(table->model()->index(row, 0));
                QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, cell.center());
            };
            const auto selectedIds = [table] {
                QList<PhotoId> ids;
                for (const QModelIndex& index : table->selectionModel()->selectedRows(0))
                    ids.append(PhotoGridModel::idFromIndex(index));
                // The selection model promises no order for its rows, so the ids are sorted before
                // they are compared with a fixed list.
                std::sort(ids.begin(), ids.end(), [](PhotoId a, PhotoId b) { return a.value < b.value; });
                return ids;
            };
            clickRow(PhotoId(1), Qt::NoModifier);
            EXPECT_EQ(gui().actions()->photoId(), PhotoId(1))
                << "the application's selection follows the row";
            EXPECT_EQ(preview->photoId(), PhotoId(1)) << "the clicked row is not viewed";
            // Photo 1 is the current row after the click, so Down has to move to photo 2, which
            // relies on the table listing the two in that order.
            QTest::keyClick(table, Qt::Key_Down);
            EXPECT_EQ(selectedIds(), QList<PhotoId>{PhotoId(2)});
            EXPECT_EQ(gui().actions()->photoId(), PhotoId(2));
            EXPECT_EQ(preview->photoId(), PhotoId(2)) << "the row the Down key selects is not viewed";
            // Photo 2 is selected and photo 1 is added, so both must stay. Viewing photo 1 moves
            // the application's selection too, and that must not shrink the table's selection to
            // the one row.
            clickRow(PhotoId(1), Qt::ControlModifier);
            EXPECT_EQ(selectedIds(), (QList<PhotoId>{PhotoId(1), PhotoId(2)}))
                << "viewing undid the Ctrl-click";
            EXPECT_EQ(preview->photoId(), PhotoId(1)) << "the Ctrl-clicked row is not viewed";
            EXPECT_TRUE(gui().actions()->photoSelection().holds(PhotoId(1)));
            EXPECT_TRUE(inFront("Photos")) << "a row click hid the table behind the Preview";

            // A Filmstrip click views the photo and selects it: its row alone, the application's.
            FilmstripWidget* filmstrip = gui().mainWindow()->filmstripWidget();
            QTest::mouseClick(filmstrip->canvas(), Qt::LeftButton, Qt::NoModifier,
                              thumbnailCentre(PhotoId(3)));
            // The Preview still shows photo 1 from the Ctrl-click, so the condition cannot be true
            // before the Filmstrip click has taken effect. The second lambda runs after the
            // surrounding one has returned, hence the captures by value.
            whenTrue(
                [preview] { return preview->photoId() == PhotoId(3); },
                [this, selectedIds] {
                    EXPECT_TRUE(inFront("Preview")) << "viewing a photo brings the Preview forward";
                    EXPECT_EQ(selectedIds(), QList<PhotoId>{PhotoId(3)})
                        << "the Filmstrip's photo has no row";
                    EXPECT_EQ(gui().actions()->photoId(), PhotoId(3))
                        << "Browse Photos and a script's Run would take another photo than the viewed one";
                    // Viewing photo 3 put the Preview in front. Photos is brought back before the
                    // exit, because the second run checks that this very tab returns.
                    clickTab("Photos");
                    EXPECT_TRUE(inFront("Photos"));
                    clickMenuEntry("File", "Exit");
                });
        });
        return;
    }
    // The second run does nothing but look: what it finds was restored from the files of the
    // first. It does not wait, so the selection, the front tab and the viewed photo must be in
    // place once the loop has started.
    bool photosInFront = false;
    QList<PhotoId> selectedRows;
    PhotoId previewed;
    runWith([&] {
        photosInFront = inFront("Photos");
        QTableView* table = photoTable();
        for (const QModelIndex& index : table->selectionModel()->selectedRows(0))
            selectedRows.append(PhotoGridModel::idFromIndex(index));
        previewed = gui().mainWindow()->previewWidget()->photoId();
        gui().requestQuit();
    });
    EXPECT_EQ(selectedRows, QList<PhotoId>{PhotoId(3)}) << "photo 3's row is selected";
    EXPECT_TRUE(photosInFront) << "the Photos dock stays in front";
    EXPECT_EQ(previewed, PhotoId(3)) << "the Preview shows the selected photo";
}

TEST_F(RunTest, TheSelectedPhotoRowAndTheFrontTabComeBackAfterARestart) {
    TempDir shared;
    const std::string data = shared.file("data");
    std::filesystem::create_directories(data);
    const auto run = [&](const char* mode) {
        ScopedEnv child(kRestartChild, std::string(mode));
        ScopedEnv folder(kRestartData, data);
        // The link is resolved to the path of this test program, and the filter limits the child
        // to the one test that plays its part. The two variables are set just for the length of
        // the call.
        return run_child({std::filesystem::read_symlink("/proc/self/exe").string(),
                          "--gtest_filter=RestartChildTest.ChildOfTheRestartTest"});
    };
    const ChildResult first = run("first");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // A skipped test also ends with status 0, so the status alone would not show that the child
    // did its part. After a skip the summary counts 0 passed tests, and this check fails.
    ASSERT_THAT(first.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << first.out;
    QFile options(QString::fromStdString(data + "/Orvanta 6/orvanta6_options.json"));
    ASSERT_TRUE(options.open(QIODevice::ReadOnly)) << options.fileName().toStdString();
    const QJsonObject saved = QJsonDocument::fromJson(options.readAll()).object();
    // Photo 3 was the last one clicked, in the Filmstrip. Bringing the Photos tab forward and
    // leaving through the menu must not have changed either key.
    EXPECT_EQ(saved.value(QStringLiteral("selectedPhotoUuid")).toString(), "photo-3");
    EXPECT_EQ(saved.value(QStringLiteral("viewedPhotoUuid")).toString(), "photo-3");

    const ChildResult second = run("second");
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_THAT(second.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << second.out;
}

TEST_F(RunTest, AnUnknownSelectedPhotoSelectsNothing) {
    string_set_cstr(AppContext().options().selectedPhotoUuid, "no-such-photo");
    // Starts as a valid id, so the check below fails unless the lambda has replaced it with an
    // empty one.
    PhotoId selected(5);
    runWith([&] {
        selected = gui().actions()->photoId();
        gui().requestQuit();
    });
    EXPECT_FALSE(selected.isValid());
}

TEST_F(RunTest, AWheelLeavesEveryComboBoxAsItWasAndStillTurnsASpinBox) {
    int comboIndex = -1;
    int spinValue = -1;
    runWith([&] {
        QWidget page;
        QComboBox* combo = new QComboBox(&page);
        combo->addItems({"a", "b", "c"});
        combo->setCurrentIndex(1);
        QSpinBox* spin = new QSpinBox(&page);
        spin->setRange(0, 10);
        spin->setValue(5);
        page.show();
        for (QWidget* target : {static_cast<QWidget*>(combo), static_cast<QWidget*>(spin)}) {
            const QPointF at(target->width() / 2.0, target->height() / 2.0);
            // An angle delta of -120 is one notch towards the user. It takes the spin box from 5
            // to 4 and would move an unguarded combo box from index 1 to 2; both start away from
            // their ends, so either change could show.
            QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            // sendEvent delivers the event before it returns, event filters of the application
            // included, so the values can be read directly after the loop.
            QApplication::sendEvent(target, &wheel);
        }
        comboIndex = combo->currentIndex();
        spinValue = spin->value();
        gui().requestQuit();
    });
    EXPECT_EQ(comboIndex, 1);
    EXPECT_EQ(spinValue, 4) << "other widgets scroll as usual";
}

struct LostCase {
    const char* name;
    bool popup;
};

class CameraLostRunTest : public RunTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(CameraLostRunTest, SoundAlwaysAndTheDialogOnlyWithThePopupOption) {
    AppContext().options().showCameraLostPopup = GetParam().popup;
    // Starts as the opposite of what is expected, so the check fails if the lambda below never
    // runs.
    bool dialogShown = !GetParam().popup;
    runWith([&] {
        // Set from the running loop: the next tick returns the change and resets it to 0, so one
        // loss is reported once and one sound is expected.
        m_changes = LOGICCHANGE_CameraLost;
        // The recorded sound shows that the change has reached the GUI. The dialog is looked at
        // only then, since in the case without the pop-up its absence would prove nothing any
        // earlier.
        whenTrue([&] { return !m_player.plays.empty(); },
                 [&] {
                     dialogShown = gui().cameraLostDialog() && gui().cameraLostDialog()->isVisible();
                     gui().requestQuit();
                 });
    });
    EXPECT_EQ(m_player.plays, std::vector<std::string>{"CameraLost"});
    EXPECT_EQ(dialogShown, GetParam().popup);
}

INSTANTIATE_TEST_SUITE_P(Options, CameraLostRunTest,
                         ::testing::Values(LostCase{"PopupOn", true}, LostCase{"PopupOff", false}),
                         [](const ::testing::TestParamInfo<LostCase>& info) { return info.param.name; });

// The first tick's boxes open inside the update tick that found the start: the ticks go on while
// one is open (camera replies, peers and signals are served), and an end reported by one of them
// ends the program, the box with it.
TEST_F(RunTest, TicksGoOnWhileAFirstTickBoxIsOpenAndAnEndReportedThereEndsTheProgram) {
    Options& options = AppContext().options();
    // These two options together make the start open a warning box, which is the box this test
    // needs.
    options.autoScanBarcode = true;
    options.showAutoScanBarcodeWarning = true;
    u32 calls = 0;
    bool end = false;
    // Replaces the tick function of SetUp. The first call reports the start, later ones report
    // nothing, and once end is set they report the exit. The return type is spelled out because
    // the branches have different types.
    gui().setLogicTickForTests([&](u64, TimeUnit) -> u32 {
        ++calls;
        if (end) return LOGICCHANGE_Exit;
        return calls == 1 ? u32(LOGICCHANGE_Started) : 0u;
    });
    QString shown;
    u32 callsAtOpen = 0;
    whenModal([&](QDialog* box) {
        shown = box->metaObject()->className();
        callsAtOpen = calls;
        // Three more ticks must come while the box is open. With the box opened in tick 1, end is
        // set at tick 4 at the earliest and tick 5 reports the exit, which is where the check for
        // callsAtOpen + 4 comes from.
        whenTrue([&] { return calls >= callsAtOpen + 3; }, [&] { end = true; });
    });
    // Nothing is left to do in the loop: the end has to come from the tick function, or the
    // watchdog reports a failure.
    const int result = runWith([] {});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shown, "qm::WarningDialog");
    EXPECT_EQ(callsAtOpen, 1u) << "the box opens inside the first tick";
    EXPECT_GE(calls, callsAtOpen + 4) << "no tick ran while the box was open";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box outlived the program";
    EXPECT_EQ(gui().mainWindow(), nullptr) << "the quit releases the window";
    EXPECT_EQ(gui().quitCalls(), 1u);
}

// A box shown as the program starts (a start-up script that cannot run) runs before the event loop
// does: an end a tick reports while it is open ends the box and the program, not only the window.
TEST_F(RunTest, AnEndReportedWhileABoxShownAtStartIsOpenEndsTheProgram) {
    // Connected before runWith connects its own slot, and Qt calls slots in the order of their
    // connection. The box therefore opens first, and runWith's slot gets its turn after the box
    // has closed.
    QObject::connect(&gui(), &GUIApplication::appStart, &gui(),
                     [] { gui_show_warning(QStringLiteral("The script cannot run.")); });
    bool end = false;
    gui().setLogicTickForTests([&end](u64, TimeUnit) { return end ? u32(LOGICCHANGE_Exit) : 0u; });
    QString text;
    whenModal([&](QDialog* dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) text = box->text();
        // From here on the next tick reports the exit, while the box still holds up the start and
        // the main event loop has not begun.
        end = true;
        // Closed by the operator once the quit was asked for, unless the quit closed it already.
        const QPointer<QDialog> box = dialog;
        whenTrue([&] { return gui().quitCalls() > 0; },
                 [box] {
                     if (box) box->accept();
                 });
    });
    const int result = runWith([] {});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, "The script cannot run.");
    EXPECT_EQ(gui().mainWindow(), nullptr) << "the quit releases the window";
    EXPECT_EQ(gui().quitCalls(), 1u);
}

TEST_F(RunTest, AnEventLoopEndingWithAnErrorShowsTheErrorDialogAndReturnsTheCode) {
    QString shown;
    const int result = runWith([&] {
        // Registered before the exit call, as the error dialog opens after the loop has ended,
        // when inLoop gets no further turn.
        whenModal([&](QDialog* dialog) {
            shown = dialog->metaObject()->className();
            dialog->accept();
        });
        // The code given here becomes the result of the event loop. Any value other than 0 counts
        // as an error, and run() has to pass it on unchanged after the dialog.
        QCoreApplication::exit(3);
    });
    EXPECT_EQ(result, 3);
    EXPECT_EQ(shown, "qm::ErrorDialog");
}

TEST_F(RunTest, RestartRequestAsksForTheRestartAndQuitsThroughTheLoop) {
    LogCapture log(LOGCATEGORY_App);
    // Starts at 99, so the check for 0 also shows that the lambda ran.
    u32 quitsRightAfter = 99;
    const int result = runWith([&] {
        gui().requestRestart();
        quitsRightAfter = gui().quitCalls();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(quitsRightAfter, 0u) << "the quit is queued";
    EXPECT_EQ(gui().quitCalls(), 1u);
    // The request must outlast run(), since it can be acted on only after the program has quit.
    // TearDown takes it back.
    EXPECT_TRUE(restart_requested());
    const std::vector<std::string> infos = log.messages(LOGLEVEL_Info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "restart requested"), infos.end()) << log.text();
}

} // namespace
} // namespace qm::test
